// Template bodies of BspTreeCreator; included by BspTreeCreator.h only.

// ---------------------------------------------------------------------------
// Build sequence

template <class Item, class Info>
BspBuildResult* BspTreeCreator<Item, Info>::Build(BspBuildResult* result, Item* items, uint32_t itemCount,
                                                  void* context, int32_t threadCount, int32_t* level,
                                                  IVemoRenderCallback* callback) {
  std::memset(static_cast<void*>(result), 0, sizeof(*result));
  result->TreeType = kBspTreeTypeUnset;
  if (itemCount == 0 || items == nullptr || options == nullptr) return result;
  const BspBuildOptions& o = *options;

  *level = 0;
  level_.store(0, std::memory_order_relaxed);
  ready_.newest.store(nullptr, std::memory_order_relaxed);
  ready_.oldest = nullptr;
  items_ = items;
  itemCount_ = itemCount;
  callback_ = callback;
  root_ = nullptr;
  created_ = nullptr;
  remaining_.store(itemCount, std::memory_order_relaxed);
  bounds_ = kBspEmptyBox;
  boundsWeight_ = 0.0;
  boundsLock_.store(0, std::memory_order_relaxed);
  rootMixed_.store(0, std::memory_order_relaxed);
  if (threadCount < 1) threadCount = 1;
  threadCount_ = threadCount;

  if (o.BuildSwitch) {
#pragma omp parallel num_threads(threadCount)
    BuildParallel();
  } else {
#pragma omp parallel num_threads(threadCount)
    ReduceItemBounds();
  }
  // Whatever was queued when the workers stopped.
  FreeLists();

  if (Level() == 0) {
    int32_t local = 0;
    if (!ids.Clear()) local = kLevelOutOfMemory;
    ComputeItemLayout(context, result, &local);
    uint64_t counter = o.InitialUnits;
    for (uint64_t u = 0; u < counter && local == 0; ++u)
      if (!ids.Set(u)) local = kLevelOutOfMemory;
    if (o.BuildSwitch && root_) {
      WidenNode(root_, &local, 0, nullptr);
      LimitDepth(root_);
    }
    std::memcpy(result->BoundsMin, bounds_.Min, sizeof(result->BoundsMin));
    std::memcpy(result->BoundsMax, bounds_.Max, sizeof(result->BoundsMax));
    result->RootUnit = o.InitialUnits;
    result->TreeType = o.TreeType;
    result->Size = counter * kBspUnitBytes;
    if (o.BuildSwitch && root_ && local == 0) {
      static constexpr BspNodeKind kEight[3] = {BspNodeKind::Wide8Half, BspNodeKind::Wide8Float,
                                                BspNodeKind::Wide8Byte};
      static constexpr BspNodeKind kFour[3] = {BspNodeKind::Wide4Half, BspNodeKind::Wide4Float,
                                               BspNodeKind::Wide4Byte};
      for (BspNodeKind k : kEight)
        if (BspKindEnabled(o, k))
          AssignUnits(root_, &counter, 0, k, context, &local, k == BspNodeKind::Wide8Byte ? counter : ~0ull);
      result->FourChildStart = uint32_t(std::min<uint64_t>(counter, 0xFFFFFFFFu));
      for (BspNodeKind k : kFour)
        if (BspKindEnabled(o, k)) AssignUnits(root_, &counter, 0, k, context, &local, ~0ull);
      result->LeafStart = uint32_t(std::min<uint64_t>(counter, 0xFFFFFFFFu));
      AssignLeafUnits(root_, &counter, context, result, &local);
      if (counter >= 0xFFFFFFFFull) FoldLevel(&local, kLevelError);
      result->TotalUnits = uint32_t(std::min<uint64_t>(counter, 0xFFFFFFFFu));
      // The page rule may have moved the root past the reserved units.
      if (root_->Unit >= 0) result->RootUnit = uint32_t(root_->Unit);
      result->Size = counter * kBspUnitBytes;
    }
    if (local == 0) {
      ComputeBlockSize(context, result, &local);
      if (result->Size) {
        result->Buffer = platform::VirtualAllocCommit(result->Size);
        if (!result->Buffer) FoldLevel(&local, kLevelOutOfMemory);
      }
    }
    if (result->Buffer && local == 0) {
      // Fresh regions come zero-filled: clearing them again would touch
      // every page of a sparse byte-node layout.
      RemapItems(context, result, created_, &local);
      if (o.BuildSwitch && root_ && local == 0) WriteTreeParallel(result, static_cast<uint8_t*>(result->Buffer), context);
      if (local == 0) AfterWrite(context, result, created_, &local);
    }
    FoldLevel(level_, local);
  }
  // A failed build leaves nothing behind but the tree type.
  if (Level() != 0) {
    platform::VirtualRelease(result->Buffer);
    std::memset(static_cast<void*>(result), 0, sizeof(*result));
    result->TreeType = o.TreeType;
  }

  FreeCreated();
  if (nodeAllocators) ThreadAllocatorArrayReleaseUnused(nodeAllocators);
  if (leafAllocators) ThreadAllocatorArrayReleaseUnused(leafAllocators);
  if (taskAllocators) ThreadAllocatorArrayReleaseUnused(taskAllocators);
  FoldLevel(level, Level());
  ids.Clear();
  root_ = nullptr;
  items_ = nullptr;
  return result;
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::FreeCreated() {
  for (BspBuildRecord* r = created_; r;) {
    BspBuildRecord* next = r->Next;
    SmallBlockFree(r);
    r = next;
  }
  created_ = nullptr;
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::FreeLists() {
  for (BspBuildTask* t = ready_.newest.load(std::memory_order_relaxed); t;) {
    BspBuildTask* next = t->Next;
    // A split task lives until the last of its direction tasks is gone.
    if (t->Kind == BspTaskKind::DirectionTask && t->Parent->Pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
      SmallBlockFree(t->Parent);
    SmallBlockFree(t);
    t = next;
  }
  ready_.newest.store(nullptr, std::memory_order_relaxed);
  ready_.oldest = nullptr;
}

// ---------------------------------------------------------------------------
// Parallel stages

template <class Item, class Info>
void BspTreeCreator<Item, Info>::BoundsShare(BspBox* shared, std::atomic<uint8_t>* lock) {
  const int32_t t = omp_get_thread_num(), n = omp_get_num_threads();
  BspBox box = kBspEmptyBox;
  // Weights are summed in double, so that the float total hardly ever
  // depends on how the items were shared among the threads.
  double weight = 0.0;
  bool any = false;
  for (uint64_t i = uint64_t(t); i < itemCount_; i += uint64_t(n)) {
    const BspBox& b = Info::Box(items_[i]);
    BspBoxMerge(box, b);
    weight += b.Min[3];
    any = true;
  }
  if constexpr (Info::kGroupsItems) {
    bool mixed = false;
    for (uint64_t i = uint64_t(t); i < itemCount_ && !mixed; i += uint64_t(n))
      mixed = !Info::SameGroup(items_[0], items_[i]);
    if (mixed) rootMixed_.store(1, std::memory_order_relaxed);
  }
  if (!any) return;
  platform::SpinAcquire(*lock);
  BspBoxMerge(*shared, box);
  boundsWeight_ += weight;
  shared->Min[3] = float(boundsWeight_);
  lock->store(0, std::memory_order_release);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::ReduceItemBounds() {
  BoundsShare(&bounds_, &boundsLock_);
}


template <class Item, class Info>
void BspTreeCreator<Item, Info>::PollAbortIfDue() {
  if (!callback_) return;
  const double now = platform::GetTimeSeconds();
  if (now - lastPoll_ > kBspAbortPollSeconds) {
    lastPoll_ = now;
    int32_t state = 0;
    if (callback_->PollAbort(&state)) FoldLevel(level_, kLevelStopped);
  }
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::BuildParallel() {
  const int32_t thread = omp_get_thread_num();
  if (thread == 0) lastPoll_ = platform::GetTimeSeconds();
  BspThreadScratch scratch;
  if (!scratch.Init(itemCount_, options->ExactSweepLimit)) FoldLevel(level_, kLevelOutOfMemory);

  BoundsShare(&bounds_, &boundsLock_);
#pragma omp barrier
  if (thread == 0) {
    const bool mixed = Info::kGroupsItems && rootMixed_.load(std::memory_order_relaxed);
    PushRequest(bounds_, &root_, mixed ? nullptr : static_cast<const void*>(items_), 0, itemCount_);
  }
#pragma omp barrier

  uint32_t misses = 0;
  while (Level() == 0 && remaining_.load(std::memory_order_acquire) > 0) {
    BspBuildTask* t = TakeTask();
    if (!t) {
      // Spin a while, then yield, so that an oversubscribed team still lets
      // the threads with work run.
      if (++misses < 2048) platform::CpuRelax();
      else sched_yield();
      continue;
    }
    misses = 0;
    RunTask(t, &scratch);
    if (thread == 0) PollAbortIfDue();
  }
  scratch.Free();
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::WriteTreeParallel(BspBuildResult* result, uint8_t* buffer, void* context) {
  const int32_t threads = threadCount_;
  int32_t folded = 0;
  std::atomic<uint32_t> foldLock{0};
#pragma omp parallel num_threads(threads)
  {
    int32_t local = 0;
    WriteLeaf(root_, result, buffer, context, &local);
    platform::SpinAcquire(foldLock);
    folded = std::max(folded, local);
    foldLock.store(0, std::memory_order_release);
  }
  FoldLevel(level_, folded);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::Push(TaskList& list, BspBuildTask* t) {
  list.pushing.fetch_add(1, std::memory_order_acq_rel);
  platform::SpinAcquire(list.lock);
  BspBuildTask* newest = list.newest.load(std::memory_order_relaxed);
  t->Prev = nullptr;
  t->Next = newest;
  if (newest) newest->Prev = t;
  else list.oldest = t;
  list.newest.store(t, std::memory_order_release);
  list.lock.store(0, std::memory_order_release);
  list.pushing.fetch_sub(1, std::memory_order_acq_rel);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::Unlink(TaskList& list, BspBuildTask* t) {
  if (t->Prev) t->Prev->Next = t->Next;
  else list.newest.store(t->Next, std::memory_order_release);
  if (t->Next) t->Next->Prev = t->Prev;
  else list.oldest = t->Prev;
  t->Next = t->Prev = nullptr;
}

template <class Item, class Info>
BspBuildTask* BspTreeCreator<Item, Info>::TakeTask() {
  // Newest first; a split task never waits here: the thread that finishes
  // its last direction runs it.
  if (ready_.pushing.load(std::memory_order_acquire) != 0 ||
      ready_.newest.load(std::memory_order_acquire) == nullptr || !platform::SpinTryAcquire(ready_.lock))
    return nullptr;
  BspBuildTask* t = ready_.newest.load(std::memory_order_relaxed);
  if (t) Unlink(ready_, t);
  ready_.lock.store(0, std::memory_order_release);
  return t;
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::LinkCreated(BspBuildRecord* r) {
  platform::SpinAcquire(ready_.lock);
  r->Next = created_;
  created_ = r;
  ready_.lock.store(0, std::memory_order_release);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::FlushChain(LocalChain* chain) {
  if (chain->head) {
    platform::SpinAcquire(ready_.lock);
    chain->tail->Next = created_;
    created_ = chain->head;
    ready_.lock.store(0, std::memory_order_release);
  }
  for (int32_t k = 0; k < 3; ++k)
    if (chain->splits[k]) stats.SplitsByClass[k].fetch_add(chain->splits[k], std::memory_order_relaxed);
  if (chain->items) remaining_.fetch_sub(chain->items, std::memory_order_acq_rel);
  *chain = LocalChain{};
}

template <class Item, class Info>
BspBuildTask* BspTreeCreator<Item, Info>::NewTask() {
  void* p = ThreadAllocAlloc(taskAllocators);
  if (!p) {
    FoldLevel(level_, kLevelOutOfMemory);
    return nullptr;
  }
  std::memset(p, 0, sizeof(BspBuildTask));
  return new (p) BspBuildTask();
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::InitRequest(BspBuildTask* t, const BspBox& box, BspBuildRecord** slot,
                                             const void* key, uint32_t first, uint32_t count) {
  t->Kind = BspTaskKind::SplitRequest;
  t->Box = box;
  t->RefBox = box;
  for (int k = 0; k < 4; ++k) t->Centre[k] = (box.Min[k] + box.Max[k]) * 0.5f;
  t->Slot = slot;
  t->GroupKey = key;
  t->Area = BspBoxArea(box);
  t->AreaWeight = Info::LeafCost(box, count, *options);
  t->FirstItem = first;
  t->ItemCount = count;
  t->BestCost = -1.0;
  t->SharedBest.store(-1.0, std::memory_order_relaxed);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::PushRequest(const BspBox& box, BspBuildRecord** slot, const void* key,
                                             uint32_t first, uint32_t count) {
  BspBuildTask* t = NewTask();
  if (!t) return;
  InitRequest(t, box, slot, key, first, count);
  Push(ready_, t);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::RunTask(BspBuildTask* t, BspThreadScratch* scratch) {
  switch (t->Kind) {
    case BspTaskKind::SplitRequest: RunSplitRequest(t, scratch); break;
    case BspTaskKind::DirectionTask: RunDirectionTask(t, scratch); break;
    case BspTaskKind::SplitTask: RunSplitTask(t); break;
    case BspTaskKind::LeafTask: RunLeafTask(t); break;
    default: FoldLevel(level_, kLevelError); break;
  }
  SmallBlockFree(t);
}

template <class Item, class Info>
uint32_t BspTreeCreator<Item, Info>::LocalLimit() const {
  // Small enough that the last local subtrees do not keep the team
  // waiting, large enough that the shared list sees little traffic.
  const uint32_t dirs = uint32_t(std::clamp(options->DirectionCount, 1, kSplitDirectionCount));
  const uint32_t byWork = std::clamp<uint32_t>(kBspLocalWork / dirs, 64, 8192);
  const uint32_t byTeam = itemCount_ / (uint32_t(threadCount_) * 8u);
  return std::max<uint32_t>(32, std::min(byWork, byTeam));
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::InitSplit(BspBuildTask* s, const BspBuildTask* r) {
  s->Kind = BspTaskKind::SplitTask;
  s->Box = r->Box;
  s->RefBox = r->RefBox;
  for (int k = 0; k < 4; ++k) s->Centre[k] = r->Centre[k];
  s->Slot = r->Slot;
  s->GroupKey = r->GroupKey;
  s->Area = r->Area;
  s->AreaWeight = r->AreaWeight;
  s->FirstItem = r->FirstItem;
  s->ItemCount = r->ItemCount;
  s->BestCost = -1.0;
  s->SharedBest.store(-1.0, std::memory_order_relaxed);
  s->ChosenDirection = 0;
  s->StraddlerSide = 0;  // with no direction chosen, straddlers go left
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::RunSplitRequest(BspBuildTask* r, BspThreadScratch* scratch) {
  const BspBuildOptions& o = *options;
  if (r->ItemCount <= LocalLimit()) {
    BuildLocal(r, scratch);
    return;
  }
  // A range of one item cannot be split, whatever the instance's rule says.
  if (r->ItemCount < 2 || Info::LeafAtRequest(r->ItemCount, r->GroupKey, o)) {
    MakeLeaf(r, nullptr);
    return;
  }
  BspBuildTask* s = NewTask();
  if (!s) return;
  InitSplit(s, r);
  const int32_t dirs = std::clamp(o.DirectionCount, 1, kSplitDirectionCount);
  const bool evaluate = r->ItemCount > o.ExhaustiveLimit && dirs > 1;
  if (!evaluate) {
    RunSplitTask(s);
    SmallBlockFree(s);
    return;
  }
  // Direction tasks are made before any is visible, so that the pending
  // count never reaches 0 too early.
  BspBuildTask* tasks[kSplitDirectionCount];
  int32_t made = 0;
  for (int32_t d = 1; d < dirs; ++d) {
    BspBuildTask* t = NewTask();
    if (!t) break;
    t->Kind = BspTaskKind::DirectionTask;
    t->Parent = s;
    t->Direction = d;
    tasks[made++] = t;
  }
  if (made != dirs - 1) {
    for (int32_t i = 0; i < made; ++i) SmallBlockFree(tasks[i]);
    SmallBlockFree(s);
    return;
  }
  s->Pending.store(made, std::memory_order_release);
  // Pushed highest direction first, so that the axes are taken first and
  // their costs prune the sweeps of the others sooner.
  for (int32_t i = made - 1; i >= 0; --i) Push(ready_, tasks[i]);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::AcceptCandidate(BspBuildTask* s, int32_t d, const BspSplitCandidate& c) {
  if (c.Cost > 0.0 && (s->BestCost < 0.0 || c.Cost < s->BestCost || (c.Cost == s->BestCost && s->ChosenDirection < d))) {
    s->BestCost = c.Cost;
    s->ChosenDirection = d;
    s->Position = c.Position;
    s->StraddlerSide = int16_t(c.Side);
    s->StraddlerCount = c.StraddlerCount;
  }
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::RunDirectionTask(BspBuildTask* t, BspThreadScratch* scratch) {
  BspBuildTask* s = t->Parent;
  const int32_t d = t->Direction;
  BspSplitCandidate c;
  if (s->ItemCount > options->ExactSweepLimit || scratch->Events == nullptr)
    c = EvaluateDirectionBinned(s, d, nullptr);
  else
    c = EvaluateDirectionExact(s, d, scratch, nullptr);
  const bool failed = Level() != 0;
  if (!failed) {
    platform::SpinAcquire(s->Flag);
    AcceptCandidate(s, d, c);
    s->Flag.store(0, std::memory_order_release);
  }
  // The thread that finishes the last direction goes on with the split;
  // the others never touch s again.
  if (s->Pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!failed && Level() == 0) RunSplitTask(s);
  SmallBlockFree(s);
}

template <class Item, class Info>
BspBuildLeaf* BspTreeCreator<Item, Info>::MakeLeaf(const BspBuildTask* t, LocalChain* chain) {
  void* p = ThreadAllocAlloc(leafAllocators);
  if (!p) {
    FoldLevel(level_, kLevelOutOfMemory);
    return nullptr;
  }
  std::memset(p, 0, sizeof(BspBuildLeaf));
  BspBuildLeaf* leaf = new (p) BspBuildLeaf();
  leaf->Box = t->RefBox;
  leaf->Kind = BspNodeKind::Leaf;
  leaf->Unit = -1;
  leaf->FirstItem = t->FirstItem;
  leaf->ItemCount = t->ItemCount;
  leaf->GroupKey = t->GroupKey;
  *t->Slot = leaf;
  if (chain) {
    if (!chain->head) chain->tail = leaf;
    leaf->Next = chain->head;
    chain->head = leaf;
    chain->items += int64_t(t->ItemCount);
  } else {
    LinkCreated(leaf);
    remaining_.fetch_sub(int64_t(t->ItemCount), std::memory_order_acq_rel);
  }
  return leaf;
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::RunLeafTask(BspBuildTask* t) {
  MakeLeaf(t, nullptr);
}

template <class Item, class Info>
BspBox BspTreeCreator<Item, Info>::RangeBox(uint32_t first, uint32_t count) const {
  BspBox b = kBspEmptyBox;
  for (uint32_t i = 0; i < count; ++i) BspBoxMerge(b, Info::Box(items_[first + i]));
  return b;
}

template <class Item, class Info>
int32_t BspTreeCreator<Item, Info>::FinishSplit(BspBuildTask* t, LocalChain* chain, ChildRange* kids) {
  const BspBuildOptions& o = *options;
  if (t->ItemCount < 2 || Info::LeafAtSplit(*t, o)) {
    MakeLeaf(t, chain);
    return 0;
  }
  uint32_t leftCount = 0;
  BspBox leftBox, rightBox;
  PartitionItems(t, &leftCount, &leftBox, &rightBox);
  const uint32_t n = t->ItemCount;
  uint32_t direction = uint32_t(t->ChosenDirection);
  // Forced minimum: neither side may be almost empty.
  const uint32_t m = std::max<uint32_t>(1, n / 8);
  if (leftCount < m || n - leftCount < m) {
    leftCount = leftCount < m ? m : n - m;
    direction = 0;
    leftBox = RangeBox(t->FirstItem, leftCount);
    rightBox = RangeBox(t->FirstItem + leftCount, n - leftCount);
  }
  void* p = ThreadAllocAlloc(nodeAllocators);
  if (!p) {
    FoldLevel(level_, kLevelOutOfMemory);
    return 0;
  }
  std::memset(p, 0, sizeof(BspBuildNode));
  BspBuildNode* node = new (p) BspBuildNode();
  node->Box = t->RefBox;
  node->Kind = BspNodeKind::TwoChild;
  node->Unit = -1;
  node->Direction = uint8_t(direction);
  *t->Slot = node;
  const int32_t cls = direction == 0 ? 0 : direction <= 3 ? 1 : 2;
  if (chain) {
    if (!chain->head) chain->tail = node;
    node->Next = chain->head;
    chain->head = node;
    ++chain->splits[cls];
  } else {
    LinkCreated(node);
    stats.SplitsByClass[cls].fetch_add(1, std::memory_order_relaxed);
  }
  const uint32_t first = t->FirstItem;
  kids[0] = {leftBox, &node->Child[0], Info::ChildGroupKey(items_, first, leftCount, t->GroupKey), first, leftCount};
  kids[1] = {rightBox, &node->Child[2], Info::ChildGroupKey(items_, first + leftCount, n - leftCount, t->GroupKey),
             first + leftCount, n - leftCount};
  return 2;
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::RunSplitTask(BspBuildTask* t) {
  ChildRange kids[2];
  const int32_t k = FinishSplit(t, nullptr, kids);
  for (int32_t i = 0; i < k; ++i) PushRequest(kids[i].box, kids[i].slot, kids[i].key, kids[i].first, kids[i].count);
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::AxisExtents(const BspBuildTask* s, float* extent) {
  float axisLo[3] = {1e30f, 1e30f, 1e30f}, axisHi[3] = {-1e30f, -1e30f, -1e30f};
  const Item* items = items_ + s->FirstItem;
  const uint32_t n = s->ItemCount;
  float centre[4];
  std::memcpy(centre, s->Centre, sizeof(centre));
  for (uint32_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      float a, b;
      rules.Project(items[i], SplitDirectionTable[k + 1], centre, &a, &b);
      axisLo[k] = std::min(axisLo[k], a);
      axisHi[k] = std::max(axisHi[k], b);
    }
  for (int k = 0; k < 3; ++k) extent[k] = axisHi[k] - axisLo[k];
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::BuildLocal(const BspBuildTask* request, BspThreadScratch* scratch) {
  const BspBuildOptions& o = *options;
  const bool poller = omp_get_thread_num() == 0;
  const int32_t dirs = std::clamp(o.DirectionCount, 1, kSplitDirectionCount);
  // Depth first on this thread's stack; the range shrinks by at least one
  // eighth per level, so the stack stays shallow. Should it fill, a range
  // goes to the shared list instead.
  constexpr int32_t kStack = 192;
  ChildRange stack[kStack];
  int32_t top = 0;
  LocalChain chain;
  // The reused task record (zero-filled like a fresh block).
  alignas(BspBuildTask) unsigned char raw[sizeof(BspBuildTask)];
  std::memset(raw, 0, sizeof(raw));
  BspBuildTask* t = new (raw) BspBuildTask();
  bool first = true;
  for (;;) {
    if (Level() != 0) break;
    if (first) {
      first = false;
      std::memcpy(static_cast<void*>(t), static_cast<const void*>(request), sizeof(BspBuildTask));
      t->Next = t->Prev = t->Parent = nullptr;
    } else {
      if (top == 0) break;
      const ChildRange& c = stack[--top];
      std::memset(static_cast<void*>(t), 0, sizeof(BspBuildTask));
      InitRequest(t, c.box, c.slot, c.key, c.first, c.count);
    }
    if (t->ItemCount < 2 || Info::LeafAtRequest(t->ItemCount, t->GroupKey, o)) {
      MakeLeaf(t, &chain);
      continue;
    }
    InitSplit(t, t);
    if (t->ItemCount > o.ExhaustiveLimit && dirs > 1) {
      const bool binned = t->ItemCount > o.ExactSweepLimit || scratch->Events == nullptr;
      float extent[3];
      AxisExtents(t, extent);
      for (int32_t d = 1; d < dirs; ++d) {
        const BspSplitCandidate c =
            binned ? EvaluateDirectionBinned(t, d, extent) : EvaluateDirectionExact(t, d, scratch, extent);
        if (Level() != 0) break;
        AcceptCandidate(t, d, c);
      }
      if (Level() != 0) break;
    }
    ChildRange kids[2];
    const int32_t k = FinishSplit(t, &chain, kids);
    for (int32_t i = 0; i < k; ++i) {
      if (top < kStack) stack[top++] = kids[i];
      else PushRequest(kids[i].box, kids[i].slot, kids[i].key, kids[i].first, kids[i].count);
    }
    if (poller) PollAbortIfDue();
  }
  FlushChain(&chain);
  t->~BspBuildTask();
}

// ---------------------------------------------------------------------------
// Direction evaluation

template <class Item, class Info>
void BspTreeCreator<Item, Info>::OfferShared(BspBuildTask* s, double cost) {
  double shared = s->SharedBest.load(std::memory_order_relaxed);
  if (!(shared < 0.0 || cost < shared)) return;
  platform::SpinAcquire(s->Flag);
  shared = s->SharedBest.load(std::memory_order_relaxed);
  if (shared < 0.0 || cost < shared) s->SharedBest.store(cost, std::memory_order_relaxed);
  s->Flag.store(0, std::memory_order_release);
}

template <class Item, class Info>
bool BspTreeCreator<Item, Info>::DirectionUsable(const BspBuildTask* s, int32_t dir, bool binned,
                                                 const float* axisExtent, float* lo, float* hi) {
  const float* e = SplitDirectionTable[dir];
  float axisLo[3] = {1e30f, 1e30f, 1e30f}, axisHi[3] = {-1e30f, -1e30f, -1e30f};
  float l = 1e30f, h = -1e30f;
  const Item* items = items_ + s->FirstItem;
  const uint32_t n = s->ItemCount;
  float centre[4];
  std::memcpy(centre, s->Centre, sizeof(centre));
  if (axisExtent) {
    for (uint32_t i = 0; i < n; ++i) {
      float a, b;
      rules.Project(items[i], e, centre, &a, &b);
      l = std::min(l, a);
      h = std::max(h, b);
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const Item& it = items[i];
      float a, b;
      rules.Project(it, e, centre, &a, &b);
      l = std::min(l, a);
      h = std::max(h, b);
      for (int k = 0; k < 3; ++k) {
        if (dir == k + 1) continue;
        rules.Project(it, SplitDirectionTable[k + 1], centre, &a, &b);
        axisLo[k] = std::min(axisLo[k], a);
        axisHi[k] = std::max(axisHi[k], b);
      }
    }
  }
  float largest = 0.0f;
  for (int k = 0; k < 3; ++k)
    if (dir != k + 1) largest = std::max(largest, axisExtent ? axisExtent[k] : axisHi[k] - axisLo[k]);
  const float extent = h - l;
  *lo = l;
  *hi = h;
  if (binned) return !(0.05f * largest >= extent) && extent > 0.0f;
  return !(0.05f * largest > extent);
}

template <class Item, class Info>
BspSplitCandidate BspTreeCreator<Item, Info>::EvaluateDirectionExact(BspBuildTask* s, int32_t dir,
                                                                     BspThreadScratch* sc, const float* axisExtent) {
  BspSplitCandidate best;
  const float* e = SplitDirectionTable[dir];
  const uint32_t n = s->ItemCount, first = s->FirstItem;
  const Item* const items = items_;
  float centre[4];
  std::memcpy(centre, s->Centre, sizeof(centre));
  BspSweepEvent* ev = sc->Events;
  uint32_t ne = 0;
  // Events and the extents of the 5% rule in one pass.
  float axisLo[3] = {1e30f, 1e30f, 1e30f}, axisHi[3] = {-1e30f, -1e30f, -1e30f};
  float lo = 1e30f, hi = -1e30f;
  for (uint32_t i = 0; i < n; ++i) {
    const Item& it = items[first + i];
    float a, b;
    rules.Project(it, e, centre, &a, &b);
    ev[ne++] = {a, b, first + i};
    if (a < b) ev[ne++] = {b, a, first + i};
    lo = std::min(lo, a);
    hi = std::max(hi, b);
    if (axisExtent) continue;
    for (int k = 0; k < 3; ++k) {
      if (dir == k + 1) continue;
      float p, q;
      rules.Project(it, SplitDirectionTable[k + 1], centre, &p, &q);
      axisLo[k] = std::min(axisLo[k], p);
      axisHi[k] = std::max(axisHi[k], q);
    }
  }
  float largest = 0.0f;
  for (int k = 0; k < 3; ++k)
    if (dir != k + 1) largest = std::max(largest, axisExtent ? axisExtent[k] : axisHi[k] - axisLo[k]);
  if (0.05f * largest > hi - lo) return best;
  std::sort(ev, ev + ne, [](const BspSweepEvent& x, const BspSweepEvent& y) { return x.Key < y.Key; });

  // Backward sweep: the right set at every group of equal keys. Groups
  // below the pruning point keep cost -1 and are skipped.
  BspSweepRecord* rec = sc->Sweep;
  uint32_t groups = 0;
  for (uint32_t i = 0; i < ne;) {
    uint32_t j = i;
    while (j < ne && ev[j].Key == ev[i].Key) ++j;
    rec[groups].Cost = -1.0;
    rec[groups].Spare = int32_t(i);  // first event of the group
    ++groups;
    i = j;
  }
  {
    BspBox r = kBspEmptyBox;
    int32_t rc = 0;
    for (int64_t g = int64_t(groups) - 1; g >= 0; --g) {
      uint32_t i = uint32_t(rec[g].Spare), j = g + 1 < int64_t(groups) ? uint32_t(rec[g + 1].Spare) : ne;
      for (uint32_t x = i; x < j; ++x)
        if (ev[x].Other > ev[x].Key) {
          BspBoxMerge(r, Info::Box(items[ev[x].Item]));
          ++rc;
        }
      double c = BspBoxCost(r);
      rec[g].Box = r;
      rec[g].Cost = c;
      rec[g].Count = rc;
      for (uint32_t x = i; x < j; ++x)
        if (ev[x].Other == ev[x].Key) {
          BspBoxMerge(r, Info::Box(items[ev[x].Item]));
          ++rc;
        }
      double shared = s->SharedBest.load(std::memory_order_relaxed);
      if (shared > 0.0 && c > shared) {
        for (int64_t h = g - 1; h >= 0; --h) rec[h].Cost = -1.0;
        break;
      }
    }
  }

  // Forward sweep.
  SweepBoxArray& open = sc->Open;
  open.Reset();
  BspBox left = kBspEmptyBox;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t i = uint32_t(rec[g].Spare), j = g + 1 < groups ? uint32_t(rec[g + 1].Spare) : ne;
    const float k = ev[i].Key;
    BspBox ended = kBspEmptyBox, planar = kBspEmptyBox;
    uint32_t endedCount = 0, planarCount = 0;
    for (uint32_t x = i; x < j; ++x) {
      if (ev[x].Other < ev[x].Key) {
        BspBoxMerge(ended, Info::Box(items[ev[x].Item]));
        ++endedCount;
      } else if (ev[x].Other == ev[x].Key) {
        BspBoxMerge(planar, Info::Box(items[ev[x].Item]));
        ++planarCount;
      }
    }
    if (endedCount) {
      BspBoxMerge(left, ended);
      open.Running.Min[3] = std::max(0.0f, open.Running.Min[3] - ended.Min[3]);
      open.Count = open.Count > endedCount ? open.Count - endedCount : 0;
      bool touches = false;
      for (int a = 0; a < 3; ++a)
        touches |= ended.Min[a] == open.Running.Min[a] || ended.Max[a] == open.Running.Max[a];
      if (open.Count == 0) {
        open.Length = 0;
        open.Running = kBspEmptyBox;
      } else if (touches) {
        // BspBoxMerge in registers; the end keys in the spare lane are
        // dropped at the end (the running box keeps -1e30 there).
        __m128 rmin = _mm_loadu_ps(kBspEmptyBox.Min), rmax = _mm_loadu_ps(kBspEmptyBox.Max);
        for (uint64_t q = 0; q < open.Length;) {
          if (open.Buffer[q].Max[3] <= k) {
            open.Buffer[q] = open.Buffer[--open.Length];
            continue;
          }
          const __m128 bmin = _mm_loadu_ps(open.Buffer[q].Min), bmax = _mm_loadu_ps(open.Buffer[q].Max);
          rmin = _mm_blend_ps(_mm_min_ps(bmin, rmin), _mm_add_ps(rmin, bmin), 8);
          rmax = _mm_max_ps(bmax, rmax);
          ++q;
        }
        BspBox rebuilt;
        _mm_storeu_ps(rebuilt.Min, rmin);
        _mm_storeu_ps(rebuilt.Max, rmax);
        rebuilt.Max[3] = -1e30f;
        open.Running = rebuilt;
        open.Count = open.Length;
      }
    }
    if (rec[g].Cost >= 0.0) {
      BspBox straddle = open.Running;
      straddle.Max[3] = -1e30f;
      BspBoxMerge(straddle, planar);
      BspBox ls = left;
      BspBoxMerge(ls, straddle);
      BspBox rs = rec[g].Box;
      BspBoxMerge(rs, straddle);
      const double a = BspBoxCost(ls) + rec[g].Cost;
      const double b = BspBoxCost(left) + BspBoxCost(rs);
      const double cost = std::min(a, b);
      if (cost > 0.0 && (best.Cost < 0.0 || cost < best.Cost)) {
        best.Cost = cost;
        best.Position = k;
        best.Side = b <= a ? 1 : -1;
        best.StraddlerCount = uint32_t(open.Count) + planarCount;
        OfferShared(s, cost);
      }
    }
    for (uint32_t x = i; x < j; ++x)
      if (ev[x].Other > ev[x].Key) {
        if (!open.Push(Info::Box(items[ev[x].Item]), ev[x].Other)) {
          FoldLevel(level_, kLevelOutOfMemory);
          return best;
        }
      }
    BspBoxMerge(left, planar);
    double shared = s->SharedBest.load(std::memory_order_relaxed);
    if (shared > 0.0 && BspBoxCost(left) > shared) break;
  }
  return best;
}

template <class Item, class Info>
BspSplitCandidate BspTreeCreator<Item, Info>::EvaluateDirectionBinned(BspBuildTask* s, int32_t dir,
                                                                      const float* axisExtent) {
  BspSplitCandidate best;
  float d, e;
  if (!DirectionUsable(s, dir, true, axisExtent, &d, &e)) return best;
  const float* v = SplitDirectionTable[dir];
  const uint32_t n = s->ItemCount, first = s->FirstItem;
  const Item* const items = items_;
  float centre[4];
  std::memcpy(centre, s->Centre, sizeof(centre));
  uint32_t passes = 1;
  for (uint64_t limit = 1024; n > limit && passes < 8; limit *= 1024) ++passes;
  constexpr int32_t kBins = 64;
  BspBox starts[kBins + 1], ends[kBins + 1];
  for (uint32_t pass = 0; pass < passes; ++pass) {
    if (!(d < e)) break;
    for (int32_t u = 0; u <= kBins; ++u) starts[u] = ends[u] = kBspEmptyBox;
    const float scale = float(kBins) / (e - d);
    for (uint32_t i = 0; i < n; ++i) {
      const Item& it = items[first + i];
      float lo, hi;
      rules.Project(it, v, centre, &lo, &hi);
      float fs = std::ceil((lo - d) * scale), fe = std::floor((hi - d) * scale);
      int32_t bs = int32_t(std::clamp(fs, 0.0f, float(kBins)));
      int32_t be = int32_t(std::clamp(fe, 0.0f, float(kBins)));
      BspBoxMerge(starts[bs], Info::Box(it));
      BspBoxMerge(ends[be], Info::Box(it));
    }
    for (int32_t u = 1; u <= kBins; ++u) BspBoxMerge(starts[u], starts[u - 1]);
    for (int32_t u = kBins - 1; u >= 0; --u) BspBoxMerge(ends[u], ends[u + 1]);
    int32_t bestU = -1;
    double bestCost = 0.0;
    for (int32_t u = 0; u < kBins; ++u) {
      double c = BspBoxCost(starts[u]) + BspBoxCost(ends[u + 1]);
      if (c > 0.0 && (bestU < 0 || c < bestCost)) {
        bestU = u;
        bestCost = c;
      }
    }
    if (bestU < 0) {
      bestU = kBins / 2;
      bestCost = 1e30;
    }
    const float width = (e - d) / float(kBins);
    best.Cost = bestCost;
    best.Position = d + (float(bestU) + 0.5f) * width;
    const float nd = d + float(bestU) * width;
    e = nd + width;
    d = nd;
  }
  if (best.Cost > 0.0) OfferShared(s, best.Cost);
  best.StraddlerCount = 0;
  best.Side = (s->FirstItem & 1) ? -1 : 1;
  return best;
}

// ---------------------------------------------------------------------------
// Partition

// The cheapest assignment of straddlers 0 .. i given the groups l and r.
// Costs only grow as items join a group, so a branch whose partial cost
// reaches `bound` cannot win and returns that partial cost unexplored; the
// choices where it matters are those of the full search (left only when
// strictly cheaper).
template <class Item, class Info>
double BspTreeCreator<Item, Info>::AssignRecurse(uint32_t first, int32_t i, const BspBox& l, const BspBox& r,
                                                 double bound, uint32_t* mask) {
  *mask = 0;
  const double partial = BspBoxCost(l) + BspBoxCost(r);
  if (i < 0 || partial >= bound) return partial;
  const BspBox& b = Info::Box(items_[first + uint32_t(i)]);
  BspBox l2 = l, r2 = r;
  BspBoxMerge(l2, b);
  BspBoxMerge(r2, b);
  uint32_t maskLeft = 0, maskRight = 0;
  const double costRight = AssignRecurse(first, i - 1, l, r2, bound, &maskRight);
  const double costLeft = AssignRecurse(first, i - 1, l2, r, std::min(bound, costRight), &maskLeft);
  if (costLeft < costRight) {
    *mask = maskLeft | (1u << i);
    return costLeft;
  }
  *mask = maskRight;
  return costRight;
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::PartitionItems(BspBuildTask* t, uint32_t* leftCount, BspBox* leftBox,
                                                BspBox* rightBox) {
  const BspBuildOptions& o = *options;
  const uint32_t first = t->FirstItem, n = t->ItemCount;
  Item* it = items_ + first;
  // Grouping instances split a small range without a common group by the
  // group of its first item, taken before the items move.
  [[maybe_unused]] const bool byGroup = Info::kGroupsItems && t->GroupKey == nullptr && n <= o.SmallNodeLimit;
  [[maybe_unused]] const Item head = it[0];
  // Classes: 0 left, 1 straddler, 2 right.
  auto classify = [&](const Item& x) -> int32_t {
    if constexpr (Info::kGroupsItems) {
      if (byGroup) return Info::SameGroup(head, x) ? 0 : 2;
    } else {
      if (t->GroupKey == nullptr && n <= o.SmallNodeLimit) return 2;
    }
    if (t->ChosenDirection == 0) return 1;
    float lo, hi;
    rules.Project(x, SplitDirectionTable[t->ChosenDirection], t->Centre, &lo, &hi);
    const float w = t->Position;
    if (lo < w && hi <= w) return 0;
    if (lo >= w && hi > w) return 2;
    if (t->StraddlerCount > o.StraddlerLimit) return t->StraddlerSide > 0 ? 2 : 0;
    return 1;
  };
  // Three-way partition in place; the classes are computed once.
  uint32_t lowEnd = 0, highStart = n;
  uint32_t i = 0;
  // Class of the items in [lowEnd, i) is 1; keep each item's class in a
  // small cache-free way by recomputing only for the item under scan.
  while (i < highStart) {
    const int32_t c = classify(it[i]);
    if (c == 0) {
      if (i != lowEnd) std::swap(it[i], it[lowEnd]);
      ++lowEnd;
      ++i;
    } else if (c == 2) {
      --highStart;
      std::swap(it[i], it[highStart]);
    } else {
      ++i;
    }
  }
  const uint32_t straddlers = highStart - lowEnd;
  uint32_t mask = t->StraddlerSide > 0 ? 0u : ~0u;
  if (straddlers > 0 && straddlers <= o.ExhaustiveLimit && straddlers <= kBspMaxExhaustiveStraddlers) {
    BspBox l = RangeBox(first, lowEnd), r = RangeBox(first + highStart, n - highStart);
    AssignRecurse(first + lowEnd, int32_t(straddlers) - 1, l, r, HUGE_VAL, &mask);
  }
  // Straddlers with their bit set join the left group.
  if (straddlers) {
    uint32_t w = lowEnd;
    if (mask == ~0u) {
      w = highStart;
    } else if (mask != 0u) {
      // Straddlers with their bit set move, in order, to the front.
      for (uint32_t s = 0; s < straddlers; ++s)
        if (mask & (1u << s)) {
          std::rotate(it + w, it + lowEnd + s, it + lowEnd + s + 1);
          ++w;
        }
    }
    lowEnd = w;
  }
  *leftCount = lowEnd;
  *leftBox = RangeBox(first, lowEnd);
  *rightBox = RangeBox(first + lowEnd, n - lowEnd);
}

// ---------------------------------------------------------------------------
// Serial stages

template <class Item, class Info>
void BspTreeCreator<Item, Info>::WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth,
                                           BspBuildRecord* parent) {
  if (node->Kind != BspNodeKind::TwoChild) {
    FoldLevel(level, kLevelError);
    return;
  }
  const BspBuildOptions& o = *options;
  BspBuildNode* n = BspAsNode(node);
  const BspWideKindPair kinds = BspWideKinds(o);
  const bool interiorOnly8 = o.InteriorOnly && o.EnableKind[BspWideKindSlot(BspNodeKind::Wide8Byte)];
  if (kinds.Four == BspNodeKind::Leaf ||
      (kinds.Eight != BspNodeKind::Leaf && BspPrefer8Wide(n, depth, parent, o))) {
    BspCollapse(n, 8, interiorOnly8);
    n->Kind = kinds.Eight;
  } else {
    BspCollapse(n, 4, false);
    n->Kind = kinds.Four;
  }
  for (int32_t j = 0; j < 8; ++j)
    if (n->Child[j]) WidenNode(n->Child[j], level, depth + 1, n);
}

template <class Item, class Info>
int32_t BspTreeCreator<Item, Info>::AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth,
                                                BspNodeKind kind, void* context, int32_t* level,
                                                uint64_t implicitIndex) {
  if (!BspIsWideKind(node->Kind)) {
    FoldLevel(level, kLevelError);
    return 0;
  }
  BspBuildNode* n = BspAsNode(node);
  const BspBuildOptions& o = *options;
  auto note = [&](uint64_t unit) {
    if (unit >= 0xFFFFFFFFull) {
      FoldLevel(level, kLevelError);
      return false;
    }
    if (!ids.Set(unit)) {
      FoldLevel(level, kLevelOutOfMemory);
      return false;
    }
    *counter = std::max(*counter, unit + 1);
    return true;
  };
  auto placeCounter = [&](BspBuildRecord* r) {
    if (r->Unit >= 0) return;
    const uint64_t size = BspUnitsOfKind(r->Kind);
    // Units that byte nodes hold already are skipped as well.
    for (bool moved = true; moved;) {
      moved = false;
      if (o.PageRule && (*counter / 64) != ((*counter + size - 1) / 64)) {
        *counter = (*counter + 63) & ~63ull;
        moved = true;
      }
      for (uint64_t u = 0; u < size; ++u)
        if (ids.Test(*counter + u)) {
          *counter += u + 1;
          moved = true;
          break;
        }
    }
    const uint64_t unit = *counter;
    if (unit + size >= 0xFFFFFFFFull) {
      FoldLevel(level, kLevelError);
      return;
    }
    r->Unit = int32_t(unit);
    for (uint64_t u = 0; u < size; ++u) note(unit + u);
    *counter = unit + size;
  };
  auto placeFree = [&](BspBuildRecord* r) {
    if (r->Unit >= 0) return;
    int64_t f = ids.FindFirstFree();
    uint64_t unit = f < 0 ? *counter : uint64_t(f);
    if (note(unit)) r->Unit = int32_t(unit);
  };

  if (n->Kind == kind) {
    if (depth < kBspMaxStatDepth) {
      int32_t occupied = 0;
      for (BspBuildRecord* c : n->Child) occupied += c != nullptr;
      ++stats.WideHistogram[depth][occupied];
    }
    if (kind == BspNodeKind::Wide8Byte) {
      if (n->Unit < 0) {
        // An implicit index only exists below another byte node (or for the
        // root); elsewhere the node takes the counter.
        uint64_t unit = implicitIndex != ~0ull ? implicitIndex : *counter;
        while (implicitIndex == ~0ull && ids.Test(unit)) ++unit;
        if (note(unit)) n->Unit = int32_t(unit);
      }
      if (n->Unit >= 0)
        for (uint32_t j = 0; j < 8; ++j)
          if (n->Child[j]) {
            const uint64_t u = BspWide8ByteChildUnit(uint64_t(n->Unit), j);
            if (note(u)) n->Child[j]->Unit = int32_t(u);
          }
    } else if (kind == BspNodeKind::Wide4Byte) {
      placeFree(n);
      for (BspBuildRecord* c : n->Child)
        if (c && c->Kind == kind) placeFree(c);
    } else {
      placeCounter(n);
      for (BspBuildRecord* c : n->Child)
        if (c && c->Kind == kind) placeCounter(c);
    }
  }
  int32_t count = n->Kind == kind ? 1 : 0;
  for (uint32_t j = 0; j < 8; ++j) {
    BspBuildRecord* c = n->Child[j];
    if (!c) continue;
    uint64_t childImplicit =
        (n->Kind == BspNodeKind::Wide8Byte && n->Unit >= 0) ? BspWide8ByteChildUnit(uint64_t(n->Unit), j) : ~0ull;
    count += AssignUnits(c, counter, depth + 1, kind, context, level, childImplicit);
  }
  return count;
}

template <class Item, class Info>
void BspTreeCreator<Item, Info>::WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer,
                                           void* context, int32_t* level) {
  if (!BspIsWideKind(node->Kind)) {
    FoldLevel(level, kLevelError);
    return;
  }
  BspBuildNode* n = BspAsNode(node);
  const int32_t threads = omp_get_num_threads(), thread = omp_get_thread_num();
  if (n->Unit >= 0) {
    const bool half = n->Kind == BspNodeKind::Wide4Half || n->Kind == BspNodeKind::Wide8Half;
    const int32_t owner = half ? 0 : int32_t(uint32_t(n->Unit) % uint32_t(threads));
    if (owner == thread) {
      BspWriteWideNode(n, buffer);
      if (BspChildCountOfKind(n->Kind) == 8) stats.EightChildWritten.fetch_add(1, std::memory_order_relaxed);
      else stats.FourChildWritten.fetch_add(1, std::memory_order_relaxed);
    }
  }
  for (BspBuildRecord* c : n->Child)
    if (c) WriteNode(c, result, buffer, context, level);
}
