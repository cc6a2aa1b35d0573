#include "VemoTracer/util/ParallelSort.h"

using SortVec4ByW = ParallelSortTemplate<SortTraitsVec4ByW>;

void ParallelSort_Vec4ByW(SortVec4* records, uint64_t count, int32_t threads) {
  SortVec4ByW::Sort(records, count, threads);
}

void ParallelSortSplit_Vec4ByW(SortVec4* records, uint64_t count, int32_t threads) {
  SortVec4ByW::Split(records, count, threads);
}

void SortNetwork_Vec4ByW_2(SortVec4* first) { SortVec4ByW::Network<2>(first); }
void SortNetwork_Vec4ByW_3(SortVec4* first) { SortVec4ByW::Network<3>(first); }
void SortNetwork_Vec4ByW_4(SortVec4* first) { SortVec4ByW::Network<4>(first); }
void SortNetwork_Vec4ByW_5(SortVec4* first) { SortVec4ByW::Network<5>(first); }
void SortNetwork_Vec4ByW_6(SortVec4* first) { SortVec4ByW::Network<6>(first); }
void SortNetwork_Vec4ByW_7(SortVec4* first) { SortVec4ByW::Network<7>(first); }
void SortNetwork_Vec4ByW_8(SortVec4* first) { SortVec4ByW::Network<8>(first); }
