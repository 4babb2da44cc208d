/*
 * Checks how a fragment's type, number, charge and loss are packed into one integer, and how
 * containers of such fragments behave. The first tests go from text to id and back, then through
 * the error messages and whole arrays of ids. The container tests start from one four-fragment
 * sample and check that filtering, masking and slicing move its parallel arrays together. The last
 * test builds a container from columns and checks what is filled in when some are absent.
 */
#include <gtest/gtest.h>

#include <functional>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/logging.h"

namespace kf = karvost::foundation;

namespace {
// Turns a thrown ValueError into its message so that tests can compare the exact text. The marker
// returned when nothing is thrown also serves to assert that a call succeeds. Exceptions of
// another type pass through and fail the test.
std::string value_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const karvost::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}
}  // namespace

TEST(FragmentId, DecodeAndEncodeWorkedValues) {
  struct Case {
    std::uint32_t id;
    std::string_view text;
    kf::FragmentFields fields;
  };
  // The id is type << 14 | number << 8 | charge << 4 | loss. For "b7^2/H2O" that is 0 + 7 * 256 +
  // 2 * 16 + 1 = 1825, and for "y5^1/noloss" 16384 + 1280 + 16 + 0 = 17680.
  const Case cases[] = {
      {1825, "b7^2/H2O", {0, 7, 2, 1}},
      {17680, "y5^1/noloss", {1, 5, 1, 0}},
      {98292, "x63^15/CO2", {5, 63, 15, 4}},
      {18192, "y7^1/noloss", {1, 7, 1, 0}},
      {(4u << 14) | (12u << 8) | (3u << 4) | 3u, "a12^3/CO", {4, 12, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kf::decode_fragment_id(c.id), c.text);
    EXPECT_EQ(kf::encode_fragment(c.text), c.id);
    const auto [type, number, charge, loss] = kf::parse_fragment_id(c.id);
    EXPECT_EQ(type, c.fields.type);
    EXPECT_EQ(number, c.fields.number);
    EXPECT_EQ(charge, c.fields.charge);
    EXPECT_EQ(loss, c.fields.loss);
  }
}

TEST(FragmentId, ShortFormsAndTheirErrors) {
  EXPECT_EQ(kf::encode_fragment("y7"), 18192u);
  // A missing charge stands for 1 and a missing loss for "noloss", so short and full forms give
  // the same id.
  EXPECT_EQ(kf::encode_fragment("y7"), kf::encode_fragment("y7^1/noloss"));
  EXPECT_EQ(kf::encode_fragment("b3^2"), kf::encode_fragment("b3^2/noloss"));
  EXPECT_EQ(kf::encode_fragment_id("y", 7, 1, "noloss"), 18192u);
  // The charge must come before the loss.
  EXPECT_NE(value_error_of([] { kf::encode_fragment("y7/H2O"); }), "<no ValueError>");
  EXPECT_NE(value_error_of([] { kf::encode_fragment("b^2"); }), "<no ValueError>");
  EXPECT_NE(value_error_of([] { kf::encode_fragment(""); }), "<no ValueError>");
  EXPECT_EQ(value_error_of([] { kf::encode_fragment("q7"); }),
            "Invalid fragment type: q. Expected one of ['b', 'y', 'c', 'z', 'a', 'x'].");
  // Loss names are case-sensitive: "h2o" is refused although "H2O" is valid.
  EXPECT_EQ(value_error_of([] { kf::encode_fragment("b7^1/h2o"); }),
            "Invalid loss type: h2o. Expected one of ['noloss', 'H2O', 'NH3', 'CO', 'CO2'].");
}

TEST(FragmentId, DecodeChecksTypeBeforeLoss) {
  // Type 6 and loss 5 are both out of range, so the message shows which check runs first.
  const std::uint32_t type6_loss5 = (6u << 14) | (1u << 8) | (1u << 4) | 5u;
  EXPECT_EQ(value_error_of([&] { kf::decode_fragment_id(type6_loss5); }),
            "Invalid fragment type: 6. Expected 0-5.");
  const std::uint32_t loss5 = (1u << 14) | (1u << 8) | (1u << 4) | 5u;
  EXPECT_EQ(value_error_of([&] { kf::decode_fragment_id(loss5); }), "Invalid loss type: 5. Expected 0-4.");
  EXPECT_EQ(value_error_of([] { kf::encoded_fragment_type_to_string(-1); }),
            "Invalid fragment type: -1. Expected 0-5.");
}

TEST(FragmentId, NumberOrChargeOutsideItsFieldIsRejected) {
  // Unchecked they would spill into the neighbouring field: 64 << 8 is a
  // type-1 bit, 16 << 4 a number bit.
  EXPECT_EQ(value_error_of([] { kf::encode_fragment_id("b", 64, 1, "noloss"); }),
            "Invalid fragment number: 64. Expected 0-63.");
  EXPECT_EQ(value_error_of([] { kf::encode_fragment_id("b", 7, 16, "noloss"); }),
            "Invalid fragment charge: 16. Expected 0-15.");
  EXPECT_EQ(value_error_of([] { kf::encode_fragment_id("b", -1, 1, "noloss"); }),
            "Invalid fragment number: -1. Expected 0-63.");
  // The limit is the width of the field and not what makes sense for an ion, so a charge of 0 is
  // accepted.
  EXPECT_EQ(value_error_of([] { kf::encode_fragment("y7^0"); }), "<no ValueError>");  // 0 fits the field
  // Number 63 and charge 15 fill their fields completely and must still pass: 5 * 16384 + 63 * 256
  // + 15 * 16 + 4 = 98292.
  EXPECT_EQ(kf::encode_fragment_id("x", 63, 15, "CO2"), 98292u);
}

TEST(FragmentId, ParseWholeArrays) {
  const std::vector<std::uint32_t> ids = {1825, 17680, 98292};
  const auto f = kf::parse_fragment_id(std::span<const std::uint32_t>(ids));
  EXPECT_EQ(f.type, (std::vector<std::uint32_t>{0, 1, 5}));
  EXPECT_EQ(f.number, (std::vector<std::uint32_t>{7, 5, 63}));
  EXPECT_EQ(f.charge, (std::vector<std::uint32_t>{2, 1, 15}));
  EXPECT_EQ(f.loss, (std::vector<std::uint32_t>{1, 0, 4}));
  const std::vector<std::int32_t> signed_ids = {1825, 17680, 98292};
  // Containers hold their ids as signed integers, so the signed overload has to split them in the
  // same way.
  EXPECT_EQ(kf::parse_fragment_id(std::span<const std::int32_t>(signed_ids)).number, f.number);
  // The output d has room for two values against three ids; the call must throw instead of filling
  // part of the outputs.
  std::vector<std::uint32_t> a(3), b(3), c(3), d(2);
  EXPECT_THROW(kf::parse_fragment_id(ids, a, b, c, d), karvost::ValueError);
}

// Stricter than encode_fragment, which takes "y7" and "b3^2": here the charge and the loss must
// both be present, each separator exactly once and in that order.
TEST(FragmentId, ParseFragmentTextNeedsBothSeparators) {
  const kf::FragmentText t = kf::parse_fragment_text("y12^2/NH3");
  EXPECT_EQ(t.type, "y");
  EXPECT_EQ(t.number, 12);
  EXPECT_EQ(t.charge, 2);
  EXPECT_EQ(t.loss, "NH3");
  for (std::string_view bad : {"y12", "y12^2", "y12/NH3", "y12^2^1/NH3", "y12^2/NH3/H2O"})
    EXPECT_THROW(kf::parse_fragment_text(bad), karvost::ValueError) << bad;
}

namespace {
// b3, y3, b1, y5 of a 10-residue precursor.
kf::FragmentContainer sample() {
  // The arguments are theoretical m/z, observed m/z, intensities, precursor length, fragment ids
  // and cardinalities. The ids are cast because the encoder returns unsigned values, which a
  // braced list of signed ones would reject as narrowing.
  return kf::FragmentContainer(
      {100.f, 200.f, 300.f, 400.f}, {100.1f, 200.1f, 300.1f, 400.1f}, {0.1f, 0.5f, 0.2f, 0.9f}, 10,
      {static_cast<std::int32_t>(kf::encode_fragment("b3")), static_cast<std::int32_t>(kf::encode_fragment("y3")),
       static_cast<std::int32_t>(kf::encode_fragment("b1")), static_cast<std::int32_t>(kf::encode_fragment("y5"))},
      {1, 3, 2, 1});
}
}  // namespace

TEST(FragmentContainer, TextFormPositionsAndIonTypes) {
  const auto c = sample();
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.to_string(), "FragmentContainer(n_fragments=4)");
  // Positions count from 0 at the b end. A b fragment sits at number - 1, so b3 gives 2. A y
  // fragment is counted from the other end as length - number - 1, so y3 of 10 gives 6 and y5
  // gives 4.
  EXPECT_EQ(c.get_positions(), (std::vector<std::uint32_t>{2, 6, 0, 4}));
  EXPECT_EQ(c.get_fragment_types(), (std::vector<std::uint32_t>{kf::B_ION, kf::Y_ION, kf::B_ION, kf::Y_ION}));
  // One theoretical m/z against two of everything else: the constructor refuses arrays of unequal
  // length.
  EXPECT_THROW(kf::FragmentContainer({1.f}, {1.f, 2.f}, {1.f, 2.f}, 3, {1, 2}, {1, 1}), karvost::ValueError);
}

TEST(FragmentContainer, FiltersKeepParallelArraysAligned) {
  auto top = sample();
  // The result is ordered by falling intensity, so the sample's entries 3, 1 and 2 come out in
  // that order and the other arrays must follow it.
  top.filter_top_k(3);
  EXPECT_EQ(top.intensities, (std::vector<float>{0.9f, 0.5f, 0.2f}));
  EXPECT_EQ(top.mzs, (std::vector<float>{400.1f, 200.1f, 300.1f}));
  EXPECT_EQ(top.cardinalities, (std::vector<std::uint8_t>{1, 3, 2}));
  EXPECT_EQ(top.precursor_n_aas, 10);
  auto all = sample();
  // Asking for more than there are keeps everything and is no error.
  all.filter_top_k(10);
  EXPECT_EQ(all.size(), 4u);

  auto card = sample();
  // Entries 0 and 3 have cardinality 1 and stay in their former order, unlike after filter_top_k.
  card.filter_by_cardinality(1);
  EXPECT_EQ(card.theoretical_mzs, (std::vector<float>{100.f, 400.f}));
  EXPECT_EQ(card.get_positions(), (std::vector<std::uint32_t>{2, 4}));

  auto masked = sample();
  masked.apply_mask(std::vector<bool>{true, false, false, true});
  EXPECT_EQ(masked.theoretical_mzs, (std::vector<float>{100.f, 400.f}));
  EXPECT_FLOAT_EQ(masked.intensities[0], 0.1f / 1.0f);
  EXPECT_FLOAT_EQ(masked.intensities[0] + masked.intensities[1], 1.0f);
  auto none = sample();
  // A mask that keeps nothing gives an empty container, while a mask of the wrong length throws.
  none.apply_mask(std::vector<bool>{false, false, false, false});
  EXPECT_EQ(none.size(), 0u);
  EXPECT_THROW(sample().apply_mask(std::vector<bool>{true}), karvost::ValueError);
}

TEST(FragmentContainer, SliceCopiesARangeAndLeavesTheOriginal) {
  const auto c = sample();
  const auto s = c.slice(1, 3);
  EXPECT_EQ(s.intensities, (std::vector<float>{0.5f, 0.2f}));
  EXPECT_EQ(s.fragment_ids, (std::vector<std::int32_t>{c.fragment_ids[1], c.fragment_ids[2]}));
  EXPECT_EQ(s.precursor_n_aas, 10);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.slice(2, 100).size(), 2u);  // end clamped
  EXPECT_EQ(c.slice(3, 1).size(), 0u);
  // A negative start counts from the end: -1 of 4 entries is index 3, so only the last one is
  // copied.
  EXPECT_EQ(c.slice(-1, 4).mzs, (std::vector<float>{400.1f}));
}

TEST(FragmentContainer, CreateFromColumns) {
  karvost::log::CaptureScope capture;
  // The observed m/z and the cardinality are left unset on purpose. The first falls back to the
  // theoretical values silently, the second becomes 1 for each fragment with a warning.
  kf::FragmentColumns cols;
  cols.theoretical_mz = {100.f, 200.f};
  cols.intensity = {1.f, 0.5f};
  cols.precursor_n_aas = {9, 9};
  cols.fragment_id = {1825, 17680};
  const auto c = kf::create_container(cols);
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING,
                               "Fragment cardinality column not found in fragment dataframe. Setting cardinality to 1."));
  EXPECT_EQ(c.mzs, cols.theoretical_mz);
  EXPECT_EQ(c.cardinalities, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(c.precursor_n_aas, 9);

  // The rows must agree on a single precursor length, since the container stores just one.
  cols.precursor_n_aas = {9, 10};
  EXPECT_THROW(kf::create_container(cols), karvost::ValueError);
  // These rows do agree, so the refusal comes from the value 300 itself.
  cols.precursor_n_aas = {300, 300};
  EXPECT_THROW(kf::create_container(cols), karvost::ValueError);
}
