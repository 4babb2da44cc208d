// Sorting and grouping of tables.
//
// A multi-key sort is done key by key from the last to the first with a
// stable sort per key, so ties keep the order of the pass before and the
// whole sort is stable. Numeric keys use a parallel LSD radix sort; text
// keys a parallel comparison sort of (key, position) pairs. Both run on the
// caller's oneTBB arena.
#include <algorithm>
#include <array>
#include <bit>
#include <numeric>

#include <fmt/format.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "foundation/errors.h"
#include "foundation/table.h"
#include "foundation/table_internal.h"

namespace karvost::foundation {

using namespace table_internal;

namespace {

// Neither branch is stable, so cmp must leave no two elements equal; sort_pass ensures that by
// comparing positions last. Ranges under 4096 elements, or an arena with a single thread, take the
// serial sort.
template <typename It, typename Cmp>
void sort_range(It begin, It end, Cmp cmp) {
  if (tbb::this_task_arena::max_concurrency() <= 1 || end - begin < 4096)
    std::sort(begin, end, cmp);
  else
    tbb::parallel_sort(begin, end, cmp);
}

// Tells sort_pass whether it must split rows into present and absent at all. When this is false,
// the positions list is never built and each index j stands for itself.
template <typename T>
bool column_has_absent(const Column& c, const std::vector<T>& v) {
  if (c.has_nulls()) return true;
  // NaN has no place in a numeric order, so it counts as absent along with nulls. The scan stops
  // at the first NaN and is linear only for float columns without one.
  if constexpr (std::is_floating_point_v<T>)
    return std::any_of(v.begin(), v.end(), [](T x) { return std::isnan(x); });
  return false;
}

// Order-preserving map of a number to an unsigned integer of the same
// width (zero-extended to 64 bits): a < b exactly when key(a) < key(b).
template <typename T>
std::uint64_t radix_key(T x) {
  // Negative values get all bits inverted, so a larger magnitude gives a smaller key; other values
  // get the top bit set, which puts them above every negative. For example -2.0 gives
  // 0x3FFFFFFFFFFFFFFF, -1.0 gives 0x400FFFFFFFFFFFFF and 1.0 gives 0xBFF0000000000000.
  if constexpr (std::is_same_v<T, double>) {
    if (x == 0) x = 0;  // -0.0 sorts with 0.0
    const auto b = std::bit_cast<std::uint64_t>(x);
    return (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
  } else if constexpr (std::is_same_v<T, float>) {
    if (x == 0) x = 0;
    const auto b = std::bit_cast<std::uint32_t>(x);
    // The inversion stays in 32 bits before it widens, so the upper four bytes are zero for every
    // key and radix_sort skips those digits.
    return (b >> 31) ? static_cast<std::uint32_t>(~b) : (b | 0x80000000u);
  } else if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    // Flipping the sign bit moves negatives below the rest: for 32 bits, -1 becomes 0x7FFFFFFF, 0
    // becomes 0x80000000 and 1 becomes 0x80000001. The outer cast drops the bits that integer
    // promotion adds for narrow types.
    return static_cast<U>(static_cast<U>(x) ^ (U{1} << (sizeof(T) * 8 - 1)));
  } else {
    return static_cast<std::uint64_t>(x);
  }
}

// Element for the case where key and position do not fit one word. pos is an index into the
// current perm, not a row number, so the result must be looked up through perm.
struct RadixItem {
  std::uint64_t key;
  std::int64_t pos;
};

// The two overloads let radix_sort work on pairs and on packed words alike. A packed word is its
// own key; its low position bytes are kept out of the sort by first_digit.
inline std::uint64_t key_of(const RadixItem& x) { return x.key; }
inline std::uint64_t key_of(std::uint64_t x) { return x; }

// Stable LSD radix sort on 8-bit digits from `first_digit` up. Digits on
// which every key agrees are skipped, so small integer keys take few
// passes. Chunks of the array count and scatter in parallel; chunk order
// keeps the sort stable.
template <typename E>
void radix_sort(Buffer<E>& a, int first_digit = 0) {
  const std::size_t n = a.size();
  if (n < 2) return;
  // Elements per chunk. Counting and scattering must cut the array at the same bounds: 100000
  // elements make two chunks, of 65536 and 34464.
  constexpr std::size_t kChunk = 1 << 16;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  using Hist = std::array<std::size_t, 256>;
  // One read of the array counts all digits of each chunk. These per-chunk counts hold only until
  // the first scatter moves elements between chunks, while the totals summed from them stay right
  // for every pass.
  std::vector<std::array<Hist, 8>> initial(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    auto& h = initial[c];
    for (auto& d : h) d.fill(0);
    for (std::size_t i = c * kChunk, e = std::min(n, (c + 1) * kChunk); i < e; ++i) {
      const std::uint64_t k = key_of(a[i]);
      for (int d = first_digit; d < 8; ++d) ++h[d][(k >> (8 * d)) & 0xff];
    }
  });
  std::array<Hist, 8> total{};
  for (auto& d : total) d.fill(0);
  for (const auto& h : initial)
    for (int d = first_digit; d < 8; ++d)
      for (int b = 0; b < 256; ++b) total[d][b] += h[d][b];

  // Allocated by the first pass that really moves data, so an array whose keys are all equal needs
  // no second buffer.
  Buffer<E> tmp;
  std::vector<Hist> hist(chunks);
  bool first_pass = true;
  for (int d = first_digit; d < 8; ++d) {
    // A bucket that holds all n elements means the pass would copy the array in unchanged order.
    // Keys from 0x80000001 to 0x800000C8 differ only in their lowest byte and so need a single
    // pass.
    if (std::find(total[d].begin(), total[d].end(), n) != total[d].end()) continue;
    if (tmp.empty()) tmp.resize(n);
    const int shift = 8 * d;
    if (first_pass) {
      for (std::size_t c = 0; c < chunks; ++c) hist[c] = initial[c][d];
    } else {
      // The previous pass has moved elements across chunk borders, so each chunk is counted afresh
      // for this digit.
      tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        hist[c].fill(0);
        for (std::size_t i = c * kChunk, e = std::min(n, (c + 1) * kChunk); i < e; ++i)
          ++hist[c][(key_of(a[i]) >> shift) & 0xff];
      });
    }
    first_pass = false;
    // Start of (bucket b, chunk c): all smaller buckets, then bucket b of
    // the chunks before c.
    std::size_t pos = 0;
    // Turns counts into write positions. With two chunks, bucket 0 counts of 3 and 2 and bucket 1
    // counts of 1 and 4, the starts are 0 and 3 for bucket 0, then 5 and 6 for bucket 1. Swapping
    // the two loops would mix the buckets.
    for (int b = 0; b < 256; ++b)
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t count = hist[c][b];
        hist[c][b] = pos;
        pos += count;
      }
    // Every (bucket, chunk) pair owns a separate range of tmp, so the chunks write without locks.
    // Each reads its elements front to back, which keeps equal digits in order.
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
      auto& next = hist[c];
      for (std::size_t i = c * kChunk, e = std::min(n, (c + 1) * kChunk); i < e; ++i)
        tmp[next[(key_of(a[i]) >> shift) & 0xff]++] = a[i];
    });
    // The result is back in a after each pass, whatever the number of passes, and the old array
    // becomes the next pass's target.
    a.swap(tmp);
  }
}

// Least and largest of f(j) for j in [0, m).
template <typename F>
std::pair<std::uint64_t, std::uint64_t> key_range(std::size_t m, F f) {
  constexpr std::size_t kChunk = 1 << 16;
  const std::size_t chunks = (m + kChunk - 1) / kChunk;
  // Starting from the largest low and the smallest high lets any key replace both. With m = 0 the
  // result stays that way, low above high, so the caller must rule out the empty case first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> part(chunks, {~std::uint64_t{0}, 0});
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    auto& [lo, hi] = part[c];
    for (std::size_t j = c * kChunk, e = std::min(m, (c + 1) * kChunk); j < e; ++j) {
      const std::uint64_t k = f(j);
      lo = std::min(lo, k);
      hi = std::max(hi, k);
    }
  });
  std::pair<std::uint64_t, std::uint64_t> r{~std::uint64_t{0}, 0};
  for (const auto& [lo, hi] : part) {
    r.first = std::min(r.first, lo);
    r.second = std::max(r.second, hi);
  }
  return r;
}

// One stable pass: reorders perm by the column's values; absent values go
// last, in their current order. Numbers go through the radix sort: when the
// key range and a position in perm fit one 64-bit word together they are
// packed into it (key above, position in the low bytes) and only the key
// bytes are sorted, else (key, position) pairs are sorted. Texts go through
// a comparison sort with the current position as tie-breaker.
template <typename T>
void sort_pass(const Column& c, const std::vector<T>& v, bool ascending, Buffer<std::int64_t>& perm) {
  const std::size_t n = perm.size();
  std::vector<std::int64_t> absent;
  Buffer<std::int64_t> out(n);
  std::size_t present = 0;
  if constexpr (std::is_arithmetic_v<T>) {
    // Covers just the bits radix_key can set for T. The 8-byte case is separate because a shift by
    // 64 is undefined.
    constexpr std::uint64_t width_mask =
        sizeof(T) == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (sizeof(T) * 8)) - 1;
    // Descending order inverts the key instead of reversing the output, which would also reverse
    // ties. For 32-bit unsigned values 5 and 9 the keys become 0xFFFFFFFA and 0xFFFFFFF6, so 9
    // comes first.
    const std::uint64_t flip = ascending ? 0 : width_mask;
    // Positions (in perm) of the rows with a usable key.
    Buffer<std::int64_t> positions;
    const bool has_absent = column_has_absent(c, v);
    if (has_absent) {
      positions.reserve(n);
      // Runs serially in perm order, so absent rows keep the order of the earlier passes and
      // positions is ascending.
      for (std::size_t i = 0; i < n; ++i) {
        const auto r = static_cast<std::size_t>(perm[i]);
        if (is_absent(c, v, r))
          absent.push_back(perm[i]);
        else
          positions.push_back(static_cast<std::int64_t>(i));
      }
    }
    present = has_absent ? positions.size() : n;
    // Maps the j-th present row to its index in perm. It rises with j, which is what lets a stable
    // sort by key alone keep ties in their old order.
    auto pos_at = [&](std::size_t j) -> std::size_t {
      return has_absent ? static_cast<std::size_t>(positions[j]) : j;
    };
    auto key_at = [&](std::size_t j) {
      return radix_key(v[static_cast<std::size_t>(perm[pos_at(j)])]) ^ flip;
    };
    // Guards both key_range, which has no meaningful result for zero keys, and the n - 1 below,
    // which would wrap for an empty table.
    if (present > 0) {
      const auto [lo, hi] = key_range(present, key_at);
      // Whole bytes needed for the largest position, n - 1, so that the key starts on a digit
      // border. For 1000000 rows, 999999 takes 20 bits and so 3 bytes, leaving 40 bits for the
      // key; a single row still gets 1 byte.
      const int pos_bytes = std::max(1, static_cast<int>((std::bit_width(n - 1) + 7) / 8));
      // Only the spread of the keys counts, since lo is subtracted before packing. Large values
      // that lie close together therefore still fit.
      const int key_bits = static_cast<int>(std::bit_width(hi - lo));
      if (pos_bytes < 8 && key_bits + 8 * pos_bytes <= 64) {
        const int shift = 8 * pos_bytes;
        const std::uint64_t pos_mask = shift == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << shift) - 1;
        Buffer<std::uint64_t> packed(present);
        // With a 2-byte position, key offset 7 at position 300 packs to 7 * 65536 + 300 = 459052,
        // and masking the low 16 bits gives 300 back.
        parallel_chunks(present, [&](std::size_t b, std::size_t e) {
          for (std::size_t j = b; j < e; ++j)
            packed[j] = ((key_at(j) - lo) << shift) | static_cast<std::uint64_t>(pos_at(j));
        });
        // The position bytes need no passes of their own: they are already ascending and the sort
        // is stable.
        radix_sort(packed, pos_bytes);
        parallel_chunks(present, [&](std::size_t b, std::size_t e) {
          for (std::size_t j = b; j < e; ++j) out[j] = perm[static_cast<std::size_t>(packed[j] & pos_mask)];
        });
      } else {
        // Fallback for a wide key range, such as doubles of both signs. All eight key bytes are
        // candidates here, and the key keeps its full value without subtracting lo.
        Buffer<RadixItem> items(present);
        parallel_chunks(present, [&](std::size_t b, std::size_t e) {
          for (std::size_t j = b; j < e; ++j) items[j] = {key_at(j), static_cast<std::int64_t>(pos_at(j))};
        });
        radix_sort(items);
        parallel_chunks(present, [&](std::size_t b, std::size_t e) {
          for (std::size_t j = b; j < e; ++j) out[j] = perm[static_cast<std::size_t>(items[j].pos)];
        });
      }
    }
  } else {
    // Holds a pointer into v so that sorting moves small items instead of texts. v must stay alive
    // and unchanged until the pass ends.
    struct Item {
      const T* key;
      std::int64_t pos;
    };
    std::vector<Item> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<std::size_t>(perm[i]);
      if (is_absent(c, v, r))
        absent.push_back(perm[i]);
      else
        items.push_back({&v[r], static_cast<std::int64_t>(i)});
    }
    // The last comparison, by position, makes the order total, so the unstable sort_range yields a
    // stable pass. It ascends in both branches; only the key comparison is turned round for
    // descending order.
    if (ascending)
      sort_range(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (*a.key < *b.key) return true;
        if (*b.key < *a.key) return false;
        return a.pos < b.pos;
      });
    else
      sort_range(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (*b.key < *a.key) return true;
        if (*a.key < *b.key) return false;
        return a.pos < b.pos;
      });
    present = items.size();
    parallel_chunks(present, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) out[i] = perm[static_cast<std::size_t>(items[i].pos)];
    });
  }
  // Present and absent rows add up to n, so this fills the rest of out exactly. Absent rows go
  // last for descending keys too, because the flip never touches them.
  std::copy(absent.begin(), absent.end(), out.begin() + static_cast<std::ptrdiff_t>(present));
  perm.swap(out);
}

}  // namespace

// Gives each row the rank of its text, so dictionary columns can use the integer radix sort and
// texts are compared only once per dictionary, not per row. With dictionary b, a, b and codes 0,
// 1, 2, the sorted order is a, b, b and the ranks are 1, 0, 1.
std::vector<std::uint32_t> table_internal::dictionary_ranks(const DictText& d) {
  const auto& texts = *d.dictionary;
  std::vector<std::uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  std::vector<std::uint32_t> rank_of(texts.size());
  std::uint32_t rank = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // The rank rises only when the text changes, so repeated dictionary entries share a rank.
    // Otherwise equal texts would be kept apart and a later key could not order their rows
    // together.
    if (k > 0 && texts[order[k]] != texts[order[k - 1]]) ++rank;
    rank_of[order[k]] = rank;
  }
  std::vector<std::uint32_t> out(d.codes.size());
  parallel_chunks(out.size(), [&](std::size_t lo, std::size_t hi) {
    // Reads the code of every row, absent ones included, so those must also hold a valid
    // dictionary index.
    for (std::size_t i = lo; i < hi; ++i) out[i] = rank_of[d.codes[i]];
  });
  return out;
}

namespace {

// Single gate for key columns, used by both sorting and grouping. The returned reference belongs
// to the table, which must outlive its use.
const Column& scalar_key(const Table& t, const std::string& name) {
  const Column& c = t.column(name);
  if (is_list(c.dtype()))
    throw TypeError(fmt::format("Cannot sort or group by the list column '{}'", name));
  return c;
}

}  // namespace

namespace {
Buffer<std::int64_t> sort_permutation(const Table& t, const std::vector<SortKey>& keys) {
  std::vector<const Column*> cols;
  // All keys are looked up and checked before any sorting starts, so a bad key fails early.
  for (const auto& k : keys) cols.push_back(&scalar_key(t, k.column));
  Buffer<std::int64_t> perm(t.num_rows());
  parallel_chunks(perm.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) perm[i] = static_cast<std::int64_t>(i);
  });
  // The first key is sorted last and so decides; later keys only order its ties. Without keys no
  // pass runs and perm stays the identity.
  for (std::size_t k = keys.size(); k-- > 0;) {
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, DictText>)
            sort_pass(*cols[k], dictionary_ranks(d), keys[k].ascending, perm);
          else if constexpr (!is_list_data_v<D>)
            sort_pass(*cols[k], d, keys[k].ascending, perm);
        },
        cols[k]->data());
  }
  return perm;
}
}  // namespace

// Entry i of the result is the row that belongs at place i, not the place that row i moves to.
std::vector<std::int64_t> Table::sort_indices(const std::vector<SortKey>& keys) const {
  const auto perm = sort_permutation(*this, keys);
  return std::vector<std::int64_t>(perm.begin(), perm.end());
}

Table Table::sort(const std::vector<SortKey>& keys) const {
  const auto perm = sort_permutation(*this, keys);
  // Rows already in order: the sorted table is this one, and its columns
  // (never changed in place) are shared instead of copied.
  bool in_order = true;
  for (std::size_t i = 0; i < perm.size() && in_order; ++i) in_order = static_cast<std::size_t>(perm[i]) == i;
  if (in_order) return *this;
  // perm holds every row number exactly once, so its indices are in range without a check.
  return take_rows_unchecked(*this, perm);
}

// Sorts rows by the keys and cuts where they change: group k owns rows[offsets[k]] up to
// rows[offsets[k + 1]]. For keys b, a, b the sorted rows are 1, 0, 2 with offsets 0, 1, 3. Without
// sort_keys, b comes first, giving rows 0, 2, 1, offsets 0, 2, 3 and group_of_row 0, 1, 0.
Grouping group_rows(const Table& table, const std::vector<std::string>& keys, bool sort_keys) {
  if (keys.empty()) throw ValueError("Grouping needs at least one key column");
  const std::size_t n = table.num_rows();
  std::vector<const Column*> cols;
  std::vector<SortKey> sort_keys_list;
  for (const auto& k : keys) {
    cols.push_back(&scalar_key(table, k));
    sort_keys_list.push_back({k, true});
  }
  // Rows with an absent key belong to no group.
  std::vector<std::uint8_t> absent(n, 0);
  for (const Column* c : cols)
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (!is_list_data_v<D>)
            for (std::size_t i = 0; i < n; ++i)
              if (is_absent(*c, d, i)) absent[i] = 1;
        },
        c->data());

  // Needed even when sort_keys is false, because it brings equal keys next to each other. Its
  // stability keeps the rows of each group ascending.
  const auto perm = table.sort_indices(sort_keys_list);
  Grouping g;
  g.rows.reserve(n);
  for (auto r : perm)
    if (!absent[static_cast<std::size_t>(r)]) g.rows.push_back(r);
  const std::size_t m = g.rows.size();
  // A new group starts where any key differs from the row before.
  std::vector<std::uint8_t> starts(m, 0);
  if (m) starts[0] = 1;
  for (const Column* c : cols)
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, DictText>) {
            for (std::size_t i = 1; i < m; ++i) {
              const auto a = static_cast<std::size_t>(g.rows[i]), b = static_cast<std::size_t>(g.rows[i - 1]);
              // Equal codes settle it without touching the texts. Different codes may still name
              // the same text when the dictionary repeats an entry, so only then are the texts
              // compared.
              if (d.codes[a] != d.codes[b] && d[a] != d[b]) starts[i] = 1;
            }
          } else if constexpr (!is_list_data_v<D>) {
            // Equality here must agree with the sort order. -0.0 equals 0.0, and radix_key gives
            // both one key, so the two zeros fall into one group.
            for (std::size_t i = 1; i < m; ++i)
              if (!(d[static_cast<std::size_t>(g.rows[i])] ==
                    d[static_cast<std::size_t>(g.rows[i - 1])]))
                starts[i] = 1;
          }
        },
        c->data());
  for (std::size_t i = 0; i < m; ++i)
    if (starts[i]) g.offsets.push_back(static_cast<std::int64_t>(i));
  // Closing bound, so the last group is read like the others. If no row is left, offsets holds
  // just 0.
  g.offsets.push_back(static_cast<std::int64_t>(m));

  if (!sort_keys && g.group_count() > 1) {
    // Number groups by their first row; each group's rows are ascending, so
    // its first row is its first appearance.
    const std::size_t ng = g.group_count();
    std::vector<std::int64_t> order(ng);
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // No two groups share a first row, so there are no ties and an unstable sort is enough.
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return g.rows[static_cast<std::size_t>(g.offsets[a])] <
             g.rows[static_cast<std::size_t>(g.offsets[b])];
    });
    Grouping r;
    r.rows.reserve(m);
    r.offsets.push_back(0);
    for (auto grp : order) {
      r.rows.insert(r.rows.end(), g.rows.begin() + g.offsets[grp], g.rows.begin() + g.offsets[grp + 1]);
      r.offsets.push_back(static_cast<std::int64_t>(r.rows.size()));
    }
    g.rows.swap(r.rows);
    g.offsets.swap(r.offsets);
  }
  // Filled last because the renumbering above changes group numbers. Rows with an absent key keep
  // -1.
  g.group_of_row.assign(n, -1);
  for (std::size_t grp = 0; grp < g.group_count(); ++grp)
    for (auto i = g.offsets[grp]; i < g.offsets[grp + 1]; ++i)
      g.group_of_row[static_cast<std::size_t>(g.rows[static_cast<std::size_t>(i)])] =
          static_cast<std::int64_t>(grp);
  return g;
}

namespace {

template <typename T>
constexpr bool is_number_v = std::is_arithmetic_v<T>;

// One representative row per group (-1 when the group has none): the first
// or last present value, or the first row holding the least or largest.
template <typename D>
std::vector<std::int64_t> pick_rows(const Column& c, const D& d, const Grouping& g, Agg agg) {
  const std::size_t ng = g.group_count();
  // Each group writes only its own entry, so chunks of groups can run in parallel.
  std::vector<std::int64_t> pick(ng, -1);
  parallel_chunks(
      ng,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t grp = lo; grp < hi; ++grp) {
          std::int64_t best = -1;
          for (auto i = g.offsets[grp]; i < g.offsets[grp + 1]; ++i) {
            const auto r = g.rows[static_cast<std::size_t>(i)];
            const auto ur = static_cast<std::size_t>(r);
            bool present;
            // A list row is judged by its validity alone.
            if constexpr (is_list_data_v<D>)
              present = c.is_valid(ur);
            else
              present = !is_absent(c, d, ur);
            if (!present) continue;
            // The first present row becomes the candidate for every kind of pick; Last then lets
            // each later present row replace it.
            if (best < 0 || agg == Agg::Last) {
              best = r;
              if (agg == Agg::First) break;
              continue;
            }
            if constexpr (!is_list_data_v<D>) {
              // The strict comparison keeps the earlier row on ties: for values 4, 2, 2 the least
              // is taken from the second row.
              if (agg == Agg::Min && d[ur] < d[static_cast<std::size_t>(best)]) best = r;
              if (agg == Agg::Max && d[static_cast<std::size_t>(best)] < d[ur]) best = r;
            }
          }
          pick[grp] = best;
        }
      },
      1024);
  return pick;
}

Column aggregate(const Column& c, const std::string& name, const Grouping& g, Agg agg) {
  const std::size_t ng = g.group_count();
  return std::visit(
      [&](const auto& d) -> Column {
        using D = std::decay_t<decltype(d)>;
        // These take whole rows from the source column instead of computing values, so they work
        // for text as well.
        if (agg == Agg::First || agg == Agg::Last || agg == Agg::Min || agg == Agg::Max) {
          if (is_list_data_v<D> && (agg == Agg::Min || agg == Agg::Max))
            throw TypeError(fmt::format("Cannot take the least or largest of list column '{}'", name));
          const auto pick = pick_rows(c, d, g, agg);
          return take_unchecked(c, pick);
        }
        if constexpr (is_list_data_v<D>) {
          if (agg == Agg::Count) {
            std::vector<std::int64_t> out(ng, 0);
            for (std::size_t grp = 0; grp < ng; ++grp)
              for (auto i = g.offsets[grp]; i < g.offsets[grp + 1]; ++i)
                out[grp] += c.is_valid(static_cast<std::size_t>(g.rows[static_cast<std::size_t>(i)]));
            return Column(std::move(out));
          }
          throw TypeError(fmt::format("Cannot sum or average list column '{}'", name));
        } else {
          using T = typename D::value_type;
          if constexpr (!is_number_v<T>) {
            if (agg != Agg::Count)
              throw TypeError(fmt::format("Cannot sum or average text column '{}'", name));
          }
          std::vector<std::int64_t> count(ng, 0);
          using Acc = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
          // Integers add up in 64 bits and floats in double, so narrow columns do not overflow at
          // their own width. A group with no present value sums to 0.
          std::vector<Acc> sum(ng, Acc{});
          // One group is never split between chunks. Its values are added in row order, so float
          // sums do not depend on the number of threads.
          parallel_chunks(
              ng,
              [&](std::size_t lo, std::size_t hi) {
                for (std::size_t grp = lo; grp < hi; ++grp)
                  for (auto i = g.offsets[grp]; i < g.offsets[grp + 1]; ++i) {
                    const auto r = static_cast<std::size_t>(g.rows[static_cast<std::size_t>(i)]);
                    if (is_absent(c, d, r)) continue;
                    ++count[grp];
                    if constexpr (is_number_v<T>) sum[grp] += static_cast<Acc>(d[r]);
                  }
              },
              1024);
          if (agg == Agg::Count) return Column(std::move(count));
          if constexpr (is_number_v<T>) {
            if (agg == Agg::Sum) return Column(std::move(sum));
            std::vector<double> mean(ng);
            std::vector<std::uint8_t> valid(ng, 1);
            bool any_missing = false;
            for (std::size_t grp = 0; grp < ng; ++grp) {
              // A mean over nothing would divide by zero, so such a group is marked missing
              // instead, unlike Sum, which gives 0.
              if (count[grp] == 0) {
                mean[grp] = missing_value<double>();
                valid[grp] = 0;
                any_missing = true;
              } else {
                // The sum is converted before dividing, so integers 1 and 2 average to 1.5, not 1.
                mean[grp] = static_cast<double>(sum[grp]) / static_cast<double>(count[grp]);
              }
            }
            if (!any_missing) valid.clear();
            return Column(std::move(mean), std::move(valid));
          }
          return Column();  // not reached
        }
      },
      c.data());
}

}  // namespace

Table group_by(const Table& table, const std::vector<std::string>& keys,
               const std::vector<Aggregation>& aggregations, bool sort_keys) {
  const Grouping g = group_rows(table, keys, sort_keys);
  const std::size_t ng = g.group_count();
  std::vector<std::int64_t> first(ng);
  // Any row could stand for the key values, since they are equal within a group. A group has at
  // least one row, so its first offset is valid.
  for (std::size_t grp = 0; grp < ng; ++grp)
    first[grp] = g.rows[static_cast<std::size_t>(g.offsets[grp])];
  Table out;
  for (const auto& k : keys) out.add_column(k, take_unchecked(table.column(k), first));
  for (const auto& a : aggregations) {
    // Counts every row of the group, also those whose values are absent, where Count takes only
    // present ones. It needs no source column.
    if (a.agg == Agg::Size) {
      std::vector<std::int64_t> size(ng);
      for (std::size_t grp = 0; grp < ng; ++grp) size[grp] = g.offsets[grp + 1] - g.offsets[grp];
      out.add_column(a.output.empty() ? std::string("size") : a.output, std::move(size));
      continue;
    }
    // Without an output name the source column's name is used, so Sum and Mean of the same column
    // need at least one explicit name, and so does aggregating a key column.
    const std::string name = a.output.empty() ? a.column : a.output;
    if (out.has_column(name))
      throw ValueError(fmt::format("Aggregation output '{}' given twice", name));
    out.add_column(name, aggregate(table.column(a.column), a.column, g, a.agg));
  }
  return out;
}

}  // namespace karvost::foundation
