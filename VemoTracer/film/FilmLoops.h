#pragma once
// Thread groups over the film. Thread t of a group of T takes iterations
// t, t + T, t + 2T, ... and the call returns once every thread is done;
// iterations write disjoint outputs unless a body says otherwise.
#include <cstdint>
#include <type_traits>

class Film;

using LoopBody = void (*)(void* context, int64_t iteration, int32_t thread);

// threads below 1 run as 1.
void RunInterleaved(int32_t threads, int64_t iterations, LoopBody body, void* context);

// body(iteration, thread) for a callable kept by the caller.
template <class F>
void RunInterleaved(int32_t threads, int64_t iterations, F& body) {
  static_assert(std::is_invocable_v<F&, int64_t, int32_t>);
  RunInterleaved(
      threads, iterations,
      [](void* context, int64_t i, int32_t t) { (*static_cast<F*>(context))(i, t); }, &body);
}

// body(row, thread) for every row of the film (FilmHeight rows).
template <class F>
void ForEachFilmRow(const Film& film, int32_t threads, F& body);

// The firefly pre-pass: for every bucket, RemovePrimaryFireflies into
// `primary` and RemoveCausticFireflies into `caustic` (either may be null).
// Both buffers must be zero, or hold an earlier removal to be added to.
void SaveFireflyPrepass(Film& film, void* primary, void* caustic, int32_t channel, bool firstEye, int32_t threads);

// A row-copy job: each row y in 0..Rows-1 is resolved into the thread's own
// scratch row (thread t uses Scratch + t x ScratchWidth pixels), then Count
// pixels from the row's start go to pixel (ColumnOffset, y + RowOffset) of
// the destination, whose rows are Stride pixels apart.
struct RowCopyJob {
  // Resolves film row y into `row` (ScratchWidth pixels).
  void (*Resolve)(void* context, void* row, int32_t y);
  void* Context;
  void* Scratch;  // threads x ScratchWidth pixels
  int32_t ScratchWidth;
  int32_t PixelBytes;  // 16 colour, 4 scalar
  int32_t Rows;
  int32_t Count;
  void* Destination;
  int32_t ColumnOffset;
  int32_t RowOffset;
  int64_t Stride;  // pixels
  // Scalar rows of an inverted element: each value x becomes 1 - x in [0, 1].
  bool InvertScalar;
};

// False (nothing copied) for a job that would write outside its scratch or
// the destination's row: a null pointer or resolver, Count above the
// scratch width, a negative offset, a pixel size other than 4 or 16, or an
// inversion of colour pixels.
bool CopyFilmRows(const RowCopyJob& job, int32_t threads);

// ---------------------------------------------------------------------------
int32_t FilmRowCount(const Film& film);

template <class F>
void ForEachFilmRow(const Film& film, int32_t threads, F& body) {
  RunInterleaved(threads, FilmRowCount(film), body);
}
