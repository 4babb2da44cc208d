// Sorting and grouping of tables.
//
// A multi-key sort is done key by key from the last to the first; each pass
// sorts (key, current position) pairs, so ties keep the order of the pass
// before and the whole sort is stable. The pairs are sorted with oneTBB's
// parallel sort on the caller's arena.
#include <algorithm>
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

template <typename It, typename Cmp>
void sort_range(It begin, It end, Cmp cmp) {
  if (tbb::this_task_arena::max_concurrency() <= 1 || end - begin < 4096)
    std::sort(begin, end, cmp);
  else
    tbb::parallel_sort(begin, end, cmp);
}

template <typename T>
bool column_has_absent(const Column& c, const std::vector<T>& v) {
  if (c.has_nulls()) return true;
  if constexpr (std::is_floating_point_v<T>)
    return std::any_of(v.begin(), v.end(), [](T x) { return std::isnan(x); });
  return false;
}

// One stable pass: reorders perm by the column's values; absent values go
// last, in their current order.
template <typename T>
void sort_pass(const Column& c, const std::vector<T>& v, bool ascending,
               std::vector<std::int64_t>& perm) {
  using K = std::conditional_t<std::is_same_v<T, std::string>, const std::string*, T>;
  struct Item {
    K key;
    std::int64_t pos;
  };
  const std::size_t n = perm.size();
  auto key_of = [&](std::size_t row) -> K {
    if constexpr (std::is_same_v<T, std::string>)
      return &v[row];
    else
      return v[row];
  };
  std::vector<Item> items;
  std::vector<std::int64_t> absent;
  if (!column_has_absent(c, v)) {
    items.resize(n);
    parallel_chunks(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i)
        items[i] = Item{key_of(static_cast<std::size_t>(perm[i])), static_cast<std::int64_t>(i)};
    });
  } else {
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<std::size_t>(perm[i]);
      if (is_absent(c, v, r))
        absent.push_back(perm[i]);
      else
        items.push_back(Item{key_of(r), static_cast<std::int64_t>(i)});
    }
  }
  auto less = [](const K& a, const K& b) {
    if constexpr (std::is_pointer_v<K>)
      return *a < *b;
    else
      return a < b;
  };
  if (ascending)
    sort_range(items.begin(), items.end(), [&](const Item& a, const Item& b) {
      if (less(a.key, b.key)) return true;
      if (less(b.key, a.key)) return false;
      return a.pos < b.pos;
    });
  else
    sort_range(items.begin(), items.end(), [&](const Item& a, const Item& b) {
      if (less(b.key, a.key)) return true;
      if (less(a.key, b.key)) return false;
      return a.pos < b.pos;
    });
  std::vector<std::int64_t> out(n);
  parallel_chunks(items.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = perm[static_cast<std::size_t>(items[i].pos)];
  });
  std::copy(absent.begin(), absent.end(), out.begin() + static_cast<std::ptrdiff_t>(items.size()));
  perm.swap(out);
}

const Column& scalar_key(const Table& t, const std::string& name) {
  const Column& c = t.column(name);
  if (is_list(c.dtype()))
    throw TypeError(fmt::format("Cannot sort or group by the list column '{}'", name));
  return c;
}

}  // namespace

std::vector<std::int64_t> Table::sort_indices(const std::vector<SortKey>& keys) const {
  std::vector<const Column*> cols;
  for (const auto& k : keys) cols.push_back(&scalar_key(*this, k.column));
  std::vector<std::int64_t> perm(num_rows_);
  std::iota(perm.begin(), perm.end(), std::int64_t{0});
  for (std::size_t k = keys.size(); k-- > 0;) {
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (!is_list_data_v<D>) sort_pass(*cols[k], d, keys[k].ascending, perm);
        },
        cols[k]->data());
  }
  return perm;
}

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
          if constexpr (!is_list_data_v<D>)
            for (std::size_t i = 1; i < m; ++i)
              if (!(d[static_cast<std::size_t>(g.rows[i])] ==
                    d[static_cast<std::size_t>(g.rows[i - 1])]))
                starts[i] = 1;
        },
        c->data());
  for (std::size_t i = 0; i < m; ++i)
    if (starts[i]) g.offsets.push_back(static_cast<std::int64_t>(i));
  g.offsets.push_back(static_cast<std::int64_t>(m));

  if (!sort_keys && g.group_count() > 1) {
    // Number groups by their first row; each group's rows are ascending, so
    // its first row is its first appearance.
    const std::size_t ng = g.group_count();
    std::vector<std::int64_t> order(ng);
    std::iota(order.begin(), order.end(), std::int64_t{0});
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
            if constexpr (is_list_data_v<D>)
              present = c.is_valid(ur);
            else
              present = !is_absent(c, d, ur);
            if (!present) continue;
            if (best < 0 || agg == Agg::Last) {
              best = r;
              if (agg == Agg::First) break;
              continue;
            }
            if constexpr (!is_list_data_v<D>) {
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
          std::vector<Acc> sum(ng, Acc{});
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
              if (count[grp] == 0) {
                mean[grp] = missing_value<double>();
                valid[grp] = 0;
                any_missing = true;
              } else {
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
  for (std::size_t grp = 0; grp < ng; ++grp)
    first[grp] = g.rows[static_cast<std::size_t>(g.offsets[grp])];
  Table out;
  for (const auto& k : keys) out.add_column(k, take_unchecked(table.column(k), first));
  for (const auto& a : aggregations) {
    if (a.agg == Agg::Size) {
      std::vector<std::int64_t> size(ng);
      for (std::size_t grp = 0; grp < ng; ++grp) size[grp] = g.offsets[grp + 1] - g.offsets[grp];
      out.add_column(a.output.empty() ? std::string("size") : a.output, std::move(size));
      continue;
    }
    const std::string name = a.output.empty() ? a.column : a.output;
    if (out.has_column(name))
      throw ValueError(fmt::format("Aggregation output '{}' given twice", name));
    out.add_column(name, aggregate(table.column(a.column), a.column, g, a.agg));
  }
  return out;
}

}  // namespace karvost::foundation
