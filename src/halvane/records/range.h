#pragma once
// Mass ranges, mass tolerances and MS/MS reactions of the vendor library.
#include <string>

#include "halvane/records/record_wrapper.h"

namespace karvost::halvane {

class MassOptions;

// A low and a high end (masses, positions or times) over the vendor's
// ThermoFisher.CommonCore.Data.Business.Range.
class Range : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.Range";

  // A fresh vendor range (0 to 0).
  Range();
  // From low and high.
  Range(double low, double high);
  // A new vendor range made from another's held object (an empty one hands
  // the vendor a null). Copying a Range wrapper shares its vendor object.
  static Range copy_of(const Range& other);
  // The vendor's range widened by a tolerance, or by mass options.
  Range(const Range& other, double tolerance);
  Range(const Range& other, const MassOptions& options);

  KARVOST_NET_PROPERTY(double, low, "Low")
  KARVOST_NET_PROPERTY(double, high, "High")

  static Range create(double low, double high);
  static Range create_from_center_and_delta(double center, double delta);

  int compare_to(const Range& other) const;
  // The vendor's Equals with the object handed over as it is.
  bool equals(const NetValue& obj) const;
  int get_hash_code() const;
  bool includes(double value) const;

  // The vendor's Equals of both held objects; CoreError when either is empty.
  friend bool operator==(const Range& a, const Range& b);
  friend bool operator!=(const Range& a, const Range& b) { return !(a == b); }

 private:
  KARVOST_NET_ADOPTING(Range)
};

// A mass tolerance with its unit and display precision.
class MassOptions : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.MassOptions";

  MassOptions();
  // New options made from another's vendor object (CoreError when it is
  // empty). Copying a MassOptions wrapper shares its vendor object.
  static MassOptions copy_of(const MassOptions& other);
  explicit MassOptions(double tolerance);
  MassOptions(double tolerance, ToleranceUnits units);
  MassOptions(double tolerance, ToleranceUnits units, int precision);

  KARVOST_NET_PROPERTY(double, tolerance, "Tolerance")
  KARVOST_NET_PROPERTY(int, precision, "Precision")
  KARVOST_NET_PROPERTY(ToleranceUnits, tolerance_units, "ToleranceUnits")
  KARVOST_NET_GETTER(std::string, tolerance_string, "ToleranceString")

  static std::string get_tolerance_string(ToleranceUnits units);
  MassOptions clone() const;
  double get_tolerance_at_mass(double mass) const;

  // "MassOptions(Tolerance=10.0, Precision=2, ToleranceUnits=ToleranceUnits.ppm)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(MassOptions)
};

// One MS/MS activation step of a scan event (read only).
class Reaction : public RecordWrapper {
 public:
  Reaction() = default;
  // Holds the vendor reaction as it is (a null gives an empty wrapper).
  explicit Reaction(NetObject vendor_reaction) { set_wrapped_object(std::move(vendor_reaction)); }

  KARVOST_NET_GETTER(double, precursor_mass, "PrecursorMass")
  KARVOST_NET_GETTER(double, collision_energy, "CollisionEnergy")
  KARVOST_NET_GETTER(double, isolation_width, "IsolationWidth")
  KARVOST_NET_GETTER(bool, precursor_range_is_valid, "PrecursorRangeIsValid")
  KARVOST_NET_GETTER(double, first_precursor_mass, "FirstPrecursorMass")
  KARVOST_NET_GETTER(double, last_precursor_mass, "LastPrecursorMass")
  KARVOST_NET_GETTER(bool, collision_energy_valid, "CollisionEnergyValid")
  KARVOST_NET_GETTER(ActivationType, activation_type, "ActivationType")
  KARVOST_NET_GETTER(bool, multiple_activation, "MultipleActivation")
  KARVOST_NET_GETTER(double, isolation_width_offset, "IsolationWidthOffset")

 private:
  KARVOST_NET_ADOPTING(Reaction)
};

}  // namespace karvost::halvane
