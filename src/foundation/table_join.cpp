// Hash joins on integer keys.
//
// The right table is the build side. Its rows are scattered into hash
// partitions (each partition keeps ascending row order), and every
// partition builds its own open-addressing table of distinct keys; a slot
// holds the key and either its single right row or a run of right rows in
// ascending order. The left table then probes in parallel chunks, each
// chunk collecting its (left row, right row) pairs; the chunks are copied to
// their offsets, so the output is in left order without any locking.
#include <algorithm>
#include <bit>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "foundation/errors.h"
#include "foundation/table.h"
#include "foundation/table_internal.h"

namespace karvost::foundation {

using namespace table_internal;

namespace {

struct Keys {
  std::vector<Buffer<std::int64_t>> cols;  // widened key values
  std::vector<std::uint8_t> absent;             // empty when no key is missing
  std::size_t rows = 0;

  bool is_absent(std::size_t r) const { return !absent.empty() && absent[r]; }
};

Keys widen_keys(const Table& t, const std::vector<std::string>& names, const char* side) {
  Keys k;
  k.rows = t.num_rows();
  for (const auto& name : names) {
    const Column& c = t.column(name);
    if (!is_integer(c.dtype()))
      throw TypeError(fmt::format("Join key '{}' of the {} table is {}, not an integer column",
                                  name, side, dtype_name(c.dtype())));
    Buffer<std::int64_t> wide(k.rows);
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (!is_list_data_v<D>) {
            using T = typename D::value_type;
            if constexpr (std::is_integral_v<T>) {
              parallel_chunks(k.rows, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) wide[i] = static_cast<std::int64_t>(d[i]);
              });
            }
          }
        },
        c.data());
    if (c.has_nulls()) {
      if (k.absent.empty()) k.absent.assign(k.rows, 0);
      for (std::size_t i = 0; i < k.rows; ++i)
        if (!c.is_valid(i)) k.absent[i] = 1;
    }
    k.cols.push_back(std::move(wide));
  }
  return k;
}

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline std::uint64_t hash_row(const Keys& k, std::size_t r) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const auto& c : k.cols) h = mix(h ^ static_cast<std::uint64_t>(c[r]));
  return h;
}

inline bool same_key(const Keys& a, std::size_t ra, const Keys& b, std::size_t rb) {
  for (std::size_t k = 0; k < a.cols.size(); ++k)
    if (a.cols[k][ra] != b.cols[k][rb]) return false;
  return true;
}

// One distinct right key: its first key column, and its right rows (the row
// itself when there is one, else a run in the partition's matches).
struct Slot {
  std::int64_t key = 0;
  std::int64_t first = 0;
  std::int64_t count = 0;  // 0: empty slot
};

struct Partition {
  std::uint64_t mask = 0;  // capacity - 1
  std::vector<Slot> slots;
  std::vector<std::int64_t> matches;  // runs of right rows, ascending
};

class HashIndex {
 public:
  explicit HashIndex(const Keys& right) : right_(right), single_(right.cols.size() == 1) {
    const std::size_t n = right.rows;
    bits_ = n < (1u << 16) ? 0 : 6;
    const std::size_t parts = std::size_t{1} << bits_;
    hashes_.resize(n);
    parallel_chunks(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) hashes_[i] = hash_row(right, i);
    });

    // Scatter rows into partitions, keeping ascending order in each.
    const std::size_t chunk = 1 << 16;
    const std::size_t n_chunks = (n + chunk - 1) / chunk;
    std::vector<std::size_t> hist(n_chunks * parts, 0);
    tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
      for (std::size_t i = c * chunk, e = std::min(n, (c + 1) * chunk); i < e; ++i)
        if (!right.is_absent(i)) ++hist[c * parts + part_of(hashes_[i])];
    });
    std::vector<std::size_t> part_start(parts + 1, 0);
    std::vector<std::size_t> cursor(n_chunks * parts);
    std::size_t pos = 0;
    for (std::size_t p = 0; p < parts; ++p) {
      part_start[p] = pos;
      for (std::size_t c = 0; c < n_chunks; ++c) {
        cursor[c * parts + p] = pos;
        pos += hist[c * parts + p];
      }
    }
    part_start[parts] = pos;
    Buffer<std::int64_t> part_rows(pos);
    tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
      for (std::size_t i = c * chunk, e = std::min(n, (c + 1) * chunk); i < e; ++i)
        if (!right.is_absent(i))
          part_rows[cursor[c * parts + part_of(hashes_[i])]++] = static_cast<std::int64_t>(i);
    });

    parts_.resize(parts);
    tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t p) {
      build(parts_[p], std::span<const std::int64_t>(part_rows.data() + part_start[p],
                                                     part_start[p + 1] - part_start[p]));
    });
    Buffer<std::uint64_t>().swap(hashes_);
  }

  // The right rows matching left row r: one row (in `one`) or a run.
  std::span<const std::int64_t> lookup(const Keys& left, std::size_t r, std::int64_t& one) const {
    const std::uint64_t h = hash_row(left, r);
    const Partition& p = parts_[part_of(h)];
    const std::int64_t k0 = left.cols[0][r];
    for (std::uint64_t s = h & p.mask;; s = (s + 1) & p.mask) {
      const Slot& slot = p.slots[s];
      if (slot.count == 0) return {};
      if (slot.key != k0) continue;
      const std::int64_t rep = slot.count == 1 ? slot.first : p.matches[static_cast<std::size_t>(slot.first)];
      if (single_ || same_key(left, r, right_, static_cast<std::size_t>(rep))) {
        if (slot.count == 1) {
          one = slot.first;
          return {&one, 1};
        }
        return {p.matches.data() + slot.first, static_cast<std::size_t>(slot.count)};
      }
    }
  }

 private:
  std::size_t part_of(std::uint64_t h) const { return bits_ ? static_cast<std::size_t>(h >> (64 - bits_)) : 0; }

  void build(Partition& p, std::span<const std::int64_t> rows) {
    // Linear probing stays short up to a load of about 0.7; keep it at 0.5-0.67.
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, rows.size() + rows.size() / 2));
    p.mask = cap - 1;
    p.slots.assign(cap, Slot{});
    std::vector<std::int64_t> rep;  // a right row of each slot's key (multi-key only)
    if (!single_) rep.assign(cap, -1);
    std::vector<std::uint32_t> slot_of(rows.size());
    std::size_t multi = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto r = static_cast<std::size_t>(rows[i]);
      const std::int64_t k0 = right_.cols[0][r];
      std::uint64_t s = hashes_[r] & p.mask;
      for (;; s = (s + 1) & p.mask) {
        Slot& slot = p.slots[s];
        if (slot.count == 0) {
          slot.key = k0;
          slot.first = rows[i];
          if (!single_) rep[s] = rows[i];
          break;
        }
        if (slot.key == k0 && (single_ || same_key(right_, r, right_, static_cast<std::size_t>(rep[s])))) break;
      }
      if (++p.slots[s].count == 2) ++multi;
      slot_of[i] = static_cast<std::uint32_t>(s);
    }
    if (multi == 0) return;
    // Keys with several rows get a run in `matches`, filled in row order.
    std::size_t pos = 0;
    for (auto& slot : p.slots)
      if (slot.count > 1) {
        slot.first = static_cast<std::int64_t>(pos);
        pos += static_cast<std::size_t>(slot.count);
      }
    p.matches.resize(pos);
    std::vector<std::int64_t> fill(cap, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto s = slot_of[i];
      const Slot& slot = p.slots[s];
      if (slot.count > 1) p.matches[static_cast<std::size_t>(slot.first + fill[s]++)] = rows[i];
    }
  }

  const Keys& right_;
  bool single_;
  unsigned bits_ = 0;
  Buffer<std::uint64_t> hashes_;
  std::vector<Partition> parts_;
};

}  // namespace

Table join(const Table& left, const Table& right, const std::vector<std::string>& on,
           const JoinOptions& options) {
  return join(left, right, on, on, options);
}

Table join(const Table& left, const Table& right, const std::vector<std::string>& left_on,
           const std::vector<std::string>& right_on, const JoinOptions& options) {
  if (left_on.empty() || left_on.size() != right_on.size())
    throw ValueError("A join needs the same number of key columns on both sides");
  const Keys lk = widen_keys(left, left_on, "left");
  const Keys rk = widen_keys(right, right_on, "right");
  const HashIndex index(rk);
  const bool keep_unmatched = options.how == JoinKind::Left;

  // Each chunk of left rows probes once into its own lists; the lists are
  // then copied to their place, so the output is in left order.
  const std::size_t n = lk.rows;
  const std::size_t chunk = 1 << 14;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<std::int64_t>> chunk_left(n_chunks), chunk_right(n_chunks);
  tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
    auto& lo = chunk_left[c];
    auto& ro = chunk_right[c];
    const std::size_t begin = c * chunk, end = std::min(n, (c + 1) * chunk);
    lo.reserve(end - begin);
    ro.reserve(end - begin);
    std::int64_t one = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const auto matches = lk.is_absent(i) ? std::span<const std::int64_t>() : index.lookup(lk, i, one);
      if (matches.empty()) {
        if (keep_unmatched) {
          lo.push_back(static_cast<std::int64_t>(i));
          ro.push_back(-1);
        }
        continue;
      }
      for (auto r : matches) {
        lo.push_back(static_cast<std::int64_t>(i));
        ro.push_back(r);
      }
    }
  });
  std::vector<std::size_t> out_start(n_chunks + 1, 0);
  for (std::size_t c = 0; c < n_chunks; ++c) out_start[c + 1] = out_start[c] + chunk_left[c].size();
  Buffer<std::int64_t> left_rows(out_start.back());
  Buffer<std::int64_t> right_rows(out_start.back());
  tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
    std::copy(chunk_left[c].begin(), chunk_left[c].end(), left_rows.begin() + static_cast<std::ptrdiff_t>(out_start[c]));
    std::copy(chunk_right[c].begin(), chunk_right[c].end(), right_rows.begin() + static_cast<std::ptrdiff_t>(out_start[c]));
    std::vector<std::int64_t>().swap(chunk_left[c]);
    std::vector<std::int64_t>().swap(chunk_right[c]);
  });

  // Output columns: keys, left others, right others (suffixed on clashes).
  const std::unordered_set<std::string> lkeys(left_on.begin(), left_on.end());
  const std::unordered_set<std::string> rkeys(right_on.begin(), right_on.end());
  std::unordered_set<std::string> left_names, right_names;
  for (const auto& nme : left.column_names())
    if (!lkeys.count(nme)) left_names.insert(nme);
  for (const auto& nme : right.column_names())
    if (!rkeys.count(nme)) right_names.insert(nme);

  struct Out {
    std::string name;
    const Column* column;
    bool from_left;
  };
  std::vector<Out> outs;
  for (const auto& k : left_on) outs.push_back({k, &left.column(k), true});
  for (const auto& nme : left.column_names())
    if (!lkeys.count(nme))
      outs.push_back({right_names.count(nme) ? nme + options.left_suffix : nme,
                      &left.column(nme), true});
  for (const auto& nme : right.column_names())
    if (!rkeys.count(nme))
      outs.push_back({left_names.count(nme) || lkeys.count(nme) ? nme + options.right_suffix : nme,
                      &right.column(nme), false});
  std::unordered_set<std::string> seen;
  for (const auto& o : outs)
    if (!seen.insert(o.name).second)
      throw ValueError(fmt::format("Join result would have the column '{}' twice", o.name));

  std::vector<Column> cols(outs.size());
  tbb::parallel_for(std::size_t{0}, outs.size(), [&](std::size_t c) {
    cols[c] = take_unchecked(*outs[c].column, outs[c].from_left ? left_rows : right_rows);
  });
  Table out;
  for (std::size_t c = 0; c < outs.size(); ++c) out.add_column(outs[c].name, std::move(cols[c]));
  return out;
}

}  // namespace karvost::foundation
