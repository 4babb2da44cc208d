// The vendor enumerations: values, text forms, unknown values and flags.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "halvane/vendor_enums.h"

namespace karvost::halvane {
namespace {

// Compares the C++ vendor enumerations with a table of expected texts and integers, then tests the
// ways back from an integer. One row pairs what to_string and to_int return with what they should
// return, and the rows together must touch each enumeration that all_vendor_enums lists. from_int
// and check_enum_value share the rule for unknown values, which flag enumerations relax for
// combinations of known bits. None of these tests needs the managed runtime.
struct MemberCase {
  std::string text;  // text form of the C++ member
  int value;         // its integer value
  std::string expected_text;
  int expected_value;
};

// Fills one row, actual values first and expected ones after them. TEXT is given separately
// because the C++ name and the text form can differ: NULL_ reads as "NULL", Device::None as
// "none", and ChromatogramA2DChannel3 as "A2DChannel3".
#define MEMBER(E, M, TEXT, V) MemberCase{to_string(E::M), to_int(E::M), TEXT, V}

// At least one member of every enumeration, and the ones that are easy to
// get wrong (values out of the obvious order, shared names, second names,
// members standing for no value). Values as the vendor library defines them.
TEST(VendorEnums, MembersCarryTheVendorValues) {
  const std::vector<MemberCase> cases = {
      MEMBER(BarcodeStatusType, Wait, "BarcodeStatusType.Wait", 4),
      MEMBER(BracketType, none, "BracketType.none", 2),
      MEMBER(BracketType, Open, "BracketType.Open", 4),
      MEMBER(DataUnits, none, "DataUnits.none", 0),
      MEMBER(DataUnits, MicroVolts, "DataUnits.MicroVolts", 6),
      MEMBER(GenericDataTypes, NULL_, "GenericDataTypes.NULL", 0),
      MEMBER(GenericDataTypes, WCHAR_STRING, "GenericDataTypes.WCHAR_STRING", 13),
      MEMBER(SampleType, QC, "SampleType.QC", 2),
      MEMBER(SampleType, MatrixSpikeDuplicate, "SampleType.MatrixSpikeDuplicate", 12),
      MEMBER(SpectrumPacketType, NoPacketType, "SpectrumPacketType.NoPacketType", -1),
      MEMBER(SpectrumPacketType, InvalidPacket, "SpectrumPacketType.InvalidPacket", 25),
      MEMBER(ToleranceMode, Ppm, "ToleranceMode.Ppm", 3),
      MEMBER(TraceType, StartMSChromatogramTraces, "TraceType.StartMSChromatogramTraces", -1),
      MEMBER(TraceType, EndAnalogChromatogramTraces, "TraceType.EndAnalogChromatogramTraces", 19),
      MEMBER(TraceType, ChromatogramA2DChannel3, "TraceType.A2DChannel3", 43),
      MEMBER(TraceType, ChromatogramA2DChannel4, "TraceType.A2DChannel4", 44),
      MEMBER(TraceType, EndAllChromatogramTraces, "TraceType.EndAllChromatogramTraces", 50),
      MEMBER(Device, None, "Device.none", -1),
      MEMBER(Device, MS, "Device.MS", 0),
      MEMBER(Device, Other, "Device.Other", 5),
      MEMBER(FileType, MethodEditorLayout, "FileType.MethodEditorLayout", 4160),
      MEMBER(FileType, ResultsLayout, "FileType.ResultsLayout", 6144),
      MEMBER(FilterAccurateMass, Off, "FilterAccurateMass.Off", 0),
      MEMBER(PeakOptions, none, "PeakOptions.none", 0),
      MEMBER(PeakOptions, Reference, "PeakOptions.Reference", 16),
      MEMBER(PeakOptions, LockPeak, "PeakOptions.LockPeak", 64),
      MEMBER(RawFileClassification, MasterScanNumberRaw, "RawFileClassification.MasterScanNumberRaw", 2),
      MEMBER(SourceFragmentationInfoValidType, Any, "SourceFragmentationInfoValidType.Any", 1),
      MEMBER(ToleranceUnits, amu, "ToleranceUnits.amu", 2),
      MEMBER(TrayShape, Invalid, "TrayShape.Invalid", 5),
      MEMBER(ActivationType, Any, "ActivationType.Any", 6),
      MEMBER(ActivationType, ModeA, "ActivationType.ModeA", 12),
      MEMBER(ActivationType, ModeZ, "ActivationType.ModeZ", 37),
      MEMBER(ActivationType, LastActivation, "ActivationType.LastActivation", 38),
      MEMBER(CompensationVoltageType, SIM, "CompensationVoltageType.SIM", 3),
      MEMBER(DetectorType, NotValid, "DetectorType.NotValid", 2),
      MEMBER(EnergyType, Any, "EnergyType.Any", 1),
      MEMBER(EventAccurateMass, Off, "EventAccurateMass.Off", 2),
      MEMBER(FieldFreeRegionType, Any, "FieldFreeRegionType.Any", 2),
      MEMBER(IonizationModeType, Any, "IonizationModeType.Any", 10),
      MEMBER(IonizationModeType, IonModeBeyondKnown, "IonizationModeType.IonModeBeyondKnown", 22),
      MEMBER(MassAnalyzerType, MassAnalyzerSector, "MassAnalyzerType.MassAnalyzerSector", 5),
      MEMBER(MassAnalyzerType, MassAnalyzerAstral, "MassAnalyzerType.MassAnalyzerAstral", 7),
      MEMBER(MsOrderType, Ng, "MsOrderType.Ng", -3),
      MEMBER(MsOrderType, Any, "MsOrderType.Any", 0),
      MEMBER(MsOrderType, Ms10, "MsOrderType.Ms10", 10),
      MEMBER(PolarityType, Positive, "PolarityType.Positive", 1),
      MEMBER(ScanDataType, Profile, "ScanDataType.Profile", 1),
      MEMBER(ScanModeType, Q3Ms, "ScanModeType.Q3Ms", 7),
      MEMBER(SectorScanType, SectorEScan, "SectorScanType.SectorEScan", 1),
      MEMBER(SourceFragmentationValueType, Ramp, "SourceFragmentationValueType.Ramp", 2),
      MEMBER(TriState, On, "TriState.On", 0),
      MEMBER(TriState, Off, "TriState.Off", 1),
  };
  std::set<std::string> covered;
  // EXPECT rather than ASSERT lets the loop report every wrong row in one run.
  for (const MemberCase& c : cases) {
    EXPECT_EQ(c.text, c.expected_text);
    EXPECT_EQ(c.value, c.expected_value) << c.expected_text;
    // Keeps the part before the dot, so "BracketType.none" and "BracketType.Open" both add
    // "BracketType".
    covered.insert(c.expected_text.substr(0, c.expected_text.find('.')));
  }
  // The table above reaches every enumeration.
  for (const EnumInfo* info : all_vendor_enums()) EXPECT_TRUE(covered.count(std::string(info->name))) << info->name;
}

// Zero and negative values are looked up like any others: 0 is a real member of several
// enumerations, and -1 and -3 are members of Device and MsOrderType.
TEST(VendorEnums, FromIntFindsTheMemberOrRefusesTheValue) {
  EXPECT_EQ(from_int<Device>(-1), Device::None);
  EXPECT_EQ(from_int<Device>(0), Device::MS);
  EXPECT_EQ(from_int<DataUnits>(0), DataUnits::none);
  EXPECT_EQ(from_int<ToleranceMode>(0), ToleranceMode::none);
  EXPECT_EQ(from_int<PeakOptions>(0), PeakOptions::none);
  EXPECT_EQ(from_int<BracketType>(2), BracketType::none);
  EXPECT_EQ(from_int<MassAnalyzerType>(7), MassAnalyzerType::MassAnalyzerAstral);
  EXPECT_EQ(from_int<TraceType>(43), TraceType::A2DChannel3);
  // Two names share the value 43, so they compare equal, and the text form can show only one of
  // them.
  EXPECT_EQ(TraceType::ChromatogramA2DChannel3, TraceType::A2DChannel3);
  EXPECT_EQ(from_int<MsOrderType>(-3), MsOrderType::Ng);
  EXPECT_EQ(from_int<FileType>(4160), FileType::MethodEditorLayout);
  EXPECT_EQ(from_int<PeakOptions>(16), PeakOptions::Reference);

  // Carries the enumeration as run-time data, so that one loop can cover several; from_int needs
  // it as a template argument.
  struct Bad {
    const EnumInfo& info;
    std::int64_t value;
  };
  // Several values lie inside the range of their enumeration but in a gap: 6 falls between
  // MassAnalyzerSector (5) and MassAnalyzerAstral (7), and 5 and 29 lie between the ends of
  // TraceType. A mere minimum and maximum check would let them through. For the flags, 128 is a
  // bit above LockPeak (64), and -1 is negative.
  const std::vector<Bad> bad = {
      {enum_info<MassAnalyzerType>(), 6}, {enum_info<MsOrderType>(), 11},   {enum_info<MsOrderType>(), -4},
      {enum_info<FileType>(), 3},         {enum_info<FileType>(), 4097},    {enum_info<TraceType>(), 5},
      {enum_info<TraceType>(), 29},       {enum_info<Device>(), -2},        {enum_info<PeakOptions>(), 128},
      {enum_info<PeakOptions>(), -1},     {enum_info<ActivationType>(), 39}, {enum_info<SpectrumPacketType>(), 26},
  };
  for (const Bad& b : bad) {
    // The catch block allows the message to be compared in full, for example "6 is not a valid
    // MassAnalyzerType". ADD_FAILURE records a value that was accepted and lets the loop continue.
    try {
      check_enum_value(b.info, b.value);
      ADD_FAILURE() << b.info.name << " took " << b.value;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), std::to_string(b.value) + " is not a valid " + std::string(b.info.name));
    }
  }
  // The typed lookup refuses a value with the same error type as the check above.
  EXPECT_THROW(from_int<MassAnalyzerType>(6), ValueError);
}

// A peak can carry several flags at once (saturated and a reference peak is
// 17); such a value is a set of flags, not an unknown member.
TEST(VendorEnums, PeakOptionsCombinationsReadAsFlags) {
  PeakOptions p = from_int<PeakOptions>(17);
  EXPECT_TRUE(has_flag(p, PeakOptions::Saturated));
  EXPECT_TRUE(has_flag(p, PeakOptions::Reference));
  EXPECT_FALSE(has_flag(p, PeakOptions::Exception));
  // none is 0 and has no bit to find, so it must never read as set; a bare (p & flag) == flag
  // would say yes for it.
  EXPECT_FALSE(has_flag(p, PeakOptions::none));
  EXPECT_EQ(to_int(p), 17);
  // The enumeration's name appears once, followed by the set flags joined with a bar.
  EXPECT_EQ(to_string(p), "PeakOptions.Saturated|Reference");
  // 24 is 8 + 16, and operator| must give the same value as the lookup from the integer.
  EXPECT_EQ(from_int<PeakOptions>(24), PeakOptions::Exception | PeakOptions::Reference);
  // 127 has all seven flag bits set, 1 through 64, so each name must appear.
  EXPECT_EQ(to_string(from_int<PeakOptions>(127)),
            "PeakOptions.Saturated|Fragmented|Merged|Exception|Reference|Modified|LockPeak");
  // Enumerations that are no flag sets still refuse combinations.
  EXPECT_THROW(from_int<FileType>(1 | 2), ValueError);
  // 3 | 4 | 8 is 15, which is no single ScanModeType member.
  EXPECT_THROW(from_int<ScanModeType>(3 | 4 | 8), ValueError);
  EXPECT_FALSE(enum_info<FileType>().is_flags);
}

TEST(VendorEnums, GroupsAndNames) {
  std::map<std::string, int> groups;
  std::set<std::string> names;
  for (const EnumInfo* info : all_vendor_enums()) {
    ++groups[std::string(info->group)];
    // insert reports false for a name already in the set, which catches two entries with the same
    // name.
    EXPECT_TRUE(names.insert(std::string(info->name)).second) << info->name;
    // Compares pointers: the lookup must return the registry's own entry, not an equal one.
    EXPECT_EQ(find_vendor_enum(info->name), info);
  }
  // An exact map comparison, so an unexpected group fails as well as a wrong count. The three
  // groups add up to 31 enumerations.
  EXPECT_EQ(groups, (std::map<std::string, int>{{"business", 8}, {"data", 8}, {"filter_enums", 15}}));
  EXPECT_EQ(find_vendor_enum("NoSuchEnum"), nullptr);
}

}  // namespace
}  // namespace karvost::halvane
