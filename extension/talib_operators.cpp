/*
 * Runs TA-Lib calls into rented scratch buffers and copies the packed values onto the rows they
 * belong to, in a result filled with NaN beforehand. A single-output function goes straight
 * through, while two- and three-output functions keep all their outputs in a process-wide cache,
 * so that a sibling operator copies its output instead of running TA-Lib again. A cache hit needs
 * the key, the length and the very same input buffers to agree. The operator class sits on top: it
 * turns its arguments into arrays, checks their lengths against the row count and hands them to
 * its compute function.
 */
#include "extension/talib_operators.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/scratch_pool.h"
#include "core/text.h"
#include "extension/nivex_operator_math.h"

namespace vantor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One map per output count. The lock covers lookups, stores and removals only, never a TA-Lib run.
template <int N>
struct OutputCache {
  using Entry = TalibOperatorMath::OutputCacheEntry<N>;
  std::mutex mutex;
  // Entries are shared pointers, so a reader that has found one can go on using it after another
  // thread removes or replaces it in the map.
  std::unordered_map<std::string, std::shared_ptr<const Entry>> map;

  static OutputCache& Instance() {
    // Each N has its own static cache, and C++ makes its first construction thread-safe.
    static OutputCache cache;
    return cache;
  }

  // Removes key only while it still holds entry: a late reader never takes out a newer run's result.
  void RemoveIfSame(const std::string& key, const std::shared_ptr<const Entry>& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    if (it != map.end() && it->second == entry) map.erase(it);
  }

  void Store(const std::string& key, std::shared_ptr<const Entry> entry) {
    std::lock_guard<std::mutex> lock(mutex);
    // Each store first sweeps the whole map under the lock, dropping entries with a dead input.
    // Without this, keys that are never asked for again would hold their outputs for good.
    for (auto it = map.begin(); it != map.end();) {
      if (it->second->AnyInputExpired())
        it = map.erase(it);
      else
        ++it;
    }
    // Two threads that miss on the same key may both run and both store. The later store wins, and
    // each thread still returns its own result.
    map.insert_or_assign(key, std::move(entry));
  }

  std::shared_ptr<const Entry> Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return map.size();
  }
};

// The zero-row result of the shared runs: one empty array for every caller.
const DoubleArray& SharedEmpty() {
  static const DoubleArray empty = DoubleArray::FromVector({});
  return empty;
}

void CheckTripleIndex(int32_t outputIndex) {
  if (outputIndex < 0 || outputIndex > 2) throw ArgumentOutOfRangeError("outputIndex", "Output index must be 0..2.");
}

template <int N>
size_t SelectIndex(int32_t outputIndex) {
  // With two outputs, anything but 0 means output 1. With three, the index must be checked before
  // this cast, because -1 would turn into a huge subscript.
  if constexpr (N == 2) return outputIndex == 0 ? 0 : 1;
  return static_cast<size_t>(outputIndex);
}

// The shared run of an N-output function; call(range, buffers, outputRange) runs TA-Lib.
template <int N, class Call>
DoubleArray RunShared(const std::string& cacheKey, const std::string& name, int32_t length, int32_t outputIndex,
                      std::span<const DoubleArray> inputs, const Call& call) {
  // Zero rows must leave here, because CreateInputRange throws for a length below 1.
  if (length <= 0) return SharedEmpty();
  using Entry = TalibOperatorMath::OutputCacheEntry<N>;
  // A default-constructed array fills the unused slots, so one three-slot identity serves
  // functions with fewer inputs.
  static const DoubleArray kAbsent;
  const DoubleArray& in0 = inputs.size() > 0 ? inputs[0] : kAbsent;
  const DoubleArray& in1 = inputs.size() > 1 ? inputs[1] : kAbsent;
  const DoubleArray& in2 = inputs.size() > 2 ? inputs[2] : kAbsent;
  OutputCache<N>& cache = OutputCache<N>::Instance();

  // The key alone does not prove a hit: TryGet also compares the length and the input buffers, so
  // other data under the same key leads to a new run.
  if (std::shared_ptr<const Entry> entry = cache.Find(cacheKey)) {
    DoubleArray outputs[N];
    if (entry->TryGet(in0, in1, in2, length, outputs)) {
      if constexpr (N == 3) CheckTripleIndex(outputIndex);
      const DoubleArray& selected = outputs[SelectIndex<N>(outputIndex)];
      if (selected.IsNull()) throw InvalidOperationError("Unexpected null cached output for " + name + ".");
      // The count starts at N - 1 because the run that stored the entry already served one output.
      // With three outputs it goes 2 to 1 on the first hit and 1 to 0 on the second, which removes
      // the entry. It counts reads, not distinct outputs, and threads already holding the entry
      // can push it below zero, hence the <=.
      if (entry->RemainingReads.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) cache.RemoveIfSame(cacheKey, entry);
      // The caller gets a copy, so later changes to it cannot reach the output that a sibling may
      // still read.
      return TalibOperatorMath::Clone(selected);
    }
    // Inputs gone: this entry can never hit again.
    if (entry->AnyInputExpired()) cache.RemoveIfSame(cacheKey, entry);
  }

  const size_t n = static_cast<size_t>(length);
  std::array<ScratchPool<double>::Lease, N> leases = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<ScratchPool<double>::Lease, N>{((void)I, ScratchPool<double>::Shared().Rent(n))...};
  }(std::make_index_sequence<N>());
  std::array<double*, N> buffers;
  for (int k = 0; k < N; ++k) buffers[static_cast<size_t>(k)] = leases[static_cast<size_t>(k)].Data();
  TalibOutputRange range;
  // A failure throws here, before anything is stored, so a failed run never becomes a cache entry.
  TalibOperatorMath::EnsureSuccess(name, call(TalibOperatorMath::CreateInputRange(length), buffers, range));

  auto fresh = std::make_shared<Entry>();
  // Identities hold the inputs weakly, while the outputs below are held strongly until the entry
  // goes.
  fresh->Input0 = TalibOperatorMath::InputIdentity(in0);
  fresh->Input1 = TalibOperatorMath::InputIdentity(in1);
  fresh->Input2 = TalibOperatorMath::InputIdentity(in2);
  fresh->Length = length;
  for (int k = 0; k < N; ++k) {
    double* rows;
    fresh->Outputs[k] = DoubleArray::Allocate(length, rows);
    std::span<double> destination(rows, n);
    std::fill(destination.begin(), destination.end(), kNaN);
    TalibOperatorMath::PlacePackedOutput(length, {buffers[static_cast<size_t>(k)], n}, range, destination);
  }
  // A bad three-output index fails only after the store; until then it reads output 0.
  const bool badIndex = N == 3 && (outputIndex < 0 || outputIndex > 2);
  // Take the result before the store, because fresh is empty once it has been moved.
  DoubleArray result = fresh->Outputs[SelectIndex<N>(badIndex ? 0 : outputIndex)];
  cache.Store(cacheKey, std::move(fresh));
  if constexpr (N == 3) CheckTripleIndex(outputIndex);
  return TalibOperatorMath::Clone(result);
}

}  // namespace

TalibOperatorMath::InputIdentity::InputIdentity(const DoubleArray& array)
    : owner_(array.Owner()), data_(array.Data()), size_(array.Size()), present_(!array.IsNull()) {}

bool TalibOperatorMath::InputIdentity::Matches(const DoubleArray& array) const {
  if (!present_) return array.IsNull();
  // Comparing the pointer and the size tells apart two views of one owner, which the control block
  // alone could not do.
  if (array.IsNull() || array.Data() != data_ || array.Size() != size_) return false;
  // The weak reference keeps the control block, so its address cannot be reused by another buffer.
  const std::shared_ptr<const void>& owner = array.Owner();
  // Two owners are the same when neither orders before the other. An input without an owner has an
  // empty weak reference, which counts as expired, so it never matches.
  return !owner_.expired() && !owner_.owner_before(owner) && !owner.owner_before(owner_);
}

template <int N>
bool TalibOperatorMath::OutputCacheEntry<N>::TryGet(const DoubleArray& input0, const DoubleArray& input1,
                                                    const DoubleArray& input2, int32_t length,
                                                    DoubleArray (&outputs)[N]) const {
  if (length == Length && Input0.Matches(input0) && Input1.Matches(input1) && Input2.Matches(input2)) {
    for (int k = 0; k < N; ++k) outputs[k] = Outputs[k];
    return true;
  }
  for (int k = 0; k < N; ++k) outputs[k] = DoubleArray();
  return false;
}

// TryGet is defined in this source file, so both sizes are instantiated here for code that sees
// only its declaration.
template struct TalibOperatorMath::OutputCacheEntry<2>;
template struct TalibOperatorMath::OutputCacheEntry<3>;

size_t TalibOperatorMath::DoubleOutputCacheSize() { return OutputCache<2>::Instance().Size(); }
size_t TalibOperatorMath::TripleOutputCacheSize() { return OutputCache<3>::Instance().Size(); }

DoubleArray TalibOperatorMath::RunSingle(const std::string& name, int32_t length, const TalibSingleEval& evaluate) {
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  double* rows;
  DoubleArray result = DoubleArray::Allocate(length, rows);
  std::fill(rows, rows + n, kNaN);
  // Leave before the run when there are no rows, since CreateInputRange would throw.
  if (n == 0) return result;
  // TA-Lib packs its values from index 0, whereas the rows start at BeginIndex, so the run needs a
  // buffer apart from the result.
  auto lease = ScratchPool<double>::Shared().Rent(n);
  TalibOutputRange range;
  EnsureSuccess(name, evaluate(CreateInputRange(length), lease.Data(), range));
  PlacePackedOutput(length, {lease.Data(), n}, range, {rows, n});
  return result;
}

// The lambda may capture evaluate by reference because RunShared calls it before returning and
// does not store it.
DoubleArray TalibOperatorMath::RunDoubleShared(const std::string& cacheKey, const std::string& name, int32_t length,
                                               int32_t outputIndex, std::span<const DoubleArray> inputs,
                                               const TalibDoubleEval& evaluate) {
  return RunShared<2>(cacheKey, name, length, outputIndex, inputs,
                      [&](TalibInputRange r, const std::array<double*, 2>& b, TalibOutputRange& o) {
                        return evaluate(r, b[0], b[1], o);
                      });
}

DoubleArray TalibOperatorMath::RunTripleShared(const std::string& cacheKey, const std::string& name, int32_t length,
                                               int32_t outputIndex, std::span<const DoubleArray> inputs,
                                               const TalibTripleEval& evaluate) {
  return RunShared<3>(cacheKey, name, length, outputIndex, inputs,
                      [&](TalibInputRange r, const std::array<double*, 3>& b, TalibOutputRange& o) {
                        return evaluate(r, b[0], b[1], b[2], o);
                      });
}

void TalibOperatorMath::EnsureSuccess(const std::string& name, RetCode code) {
  if (code == RetCode::Success) return;
  throw InvalidOperationError("TALib " + name + " failed with code " + std::string(talib::TalibRetCodeName(code)) +
                              ".");
}

void TalibOperatorMath::PlacePackedOutput(int32_t length, std::span<const double> packed, TalibOutputRange range,
                                          std::span<double> destination) {
  // The bounds are 64-bit, so the subtractions below cannot overflow.
  const int64_t begin = range.BeginIndex, count = range.ElementCount;
  // An empty range is not an error: the destination simply keeps the NaN it was filled with.
  if (count <= 0 || begin < 0 || begin >= length) return;
  // The copy length is the smallest of four limits. With length 10, begin 7, count 5 and both
  // spans 10 long, k goes from 10 to 3 and stays there, so rows 7 to 9 are written.
  int64_t k = static_cast<int64_t>(packed.size());
  k = std::min(k, static_cast<int64_t>(length) - begin);
  k = std::min(k, count);
  k = std::min(k, static_cast<int64_t>(destination.size()) - begin);
  if (k <= 0) return;
  std::memcpy(destination.data() + begin, packed.data(), static_cast<size_t>(k) * sizeof(double));
}

DoubleArray TalibOperatorMath::CreateNaNArray(int32_t length) { return DoubleArray::Filled(length, kNaN); }

TalibInputRange TalibOperatorMath::CreateInputRange(int32_t length) {
  // The end is inclusive: length 5 gives 0..4, and length 0 would give an end of -1.
  if (length < 1) throw ArgumentOutOfRangeError("length");
  return {0, length - 1};
}

DoubleArray TalibOperatorMath::Clone(const DoubleArray& array) { return DoubleArray::Copy(array.Data(), array.Size()); }

// The compute function is called from a const method on an operator shared between threads, so it
// must not change state of its own without synchronisation.
TalibFunctionOperator::TalibFunctionOperator(std::string name, ComputeFunction compute, int32_t expressionArgCount,
                                             int32_t seriesInputCount, int32_t lookback)
    : name_(std::move(name)), compute_(std::move(compute)), expressionArgCount_(expressionArgCount),
      seriesInputCount_(seriesInputCount), lookback_(lookback) {}

FactorSeries TalibFunctionOperator::Evaluate(const FactorOperatorContext& context,
                                             std::span<const FactorSeries> args) const {
  // This counts all expression arguments; only the leading seriesInputCount_ of them are read as
  // series below.
  if (static_cast<int64_t>(args.size()) != expressionArgCount_)
    throw FormatError(name_ + " expects " + FormatNumber(expressionArgCount_) + " expression arguments.");
  // A context without data means zero rows, and then every series input must be empty too.
  const int32_t rows = context.Data ? context.Data->Length() : 0;
  std::array<DoubleArray, 4> inputs;
  // The count is held to the four slots and to the arguments given, and a negative setting counts
  // as 0, so the loop stays within both.
  const size_t count = std::min({static_cast<size_t>(std::max(seriesInputCount_, 0)), inputs.size(), args.size()});
  for (size_t i = 0; i < count; ++i) {
    inputs[i] = args[i].ToDoubleArray();
    // Every routine reads its inputs through raw pointers up to the row count.
    if (inputs[i].Size() != rows)
      throw InvalidOperationError(name_ + " input " + FormatNumber(static_cast<int64_t>(i)) + " has length " +
                                  FormatNumber(inputs[i].Size()) + ", expected " + FormatNumber(rows) + ".");
  }
  return FactorSeries::From(compute_(std::span<const DoubleArray>(inputs.data(), count), rows));
}

WindowPair TalibFunctionOperator::GetExtendedWindowSize(std::span<const WindowPair> argWindows) const {
  // The lookback serves only to widen the window. Evaluate never reads it, so a wrong value here
  // would not raise an error there.
  return NivexOperatorMath::ExtendLeft(argWindows, lookback_);
}

}  // namespace vantor
