#pragma once
// Records of the raw file's logs: trailer extra, status log and tune data
// entries, and the descriptions of their fields.
#include <string>
#include <vector>

#include "halvane/records/record_wrapper.h"

namespace karvost::halvane {

// One log record as parallel lists of labels and values.
class LogEntry : public RecordWrapper {
 public:
  LogEntry() = default;  // empty: only the raw-file access makes them

  KARVOST_NET_PROPERTY(std::vector<std::string>, labels, "Labels")
  KARVOST_NET_PROPERTY(std::vector<std::string>, values, "Values")
  KARVOST_NET_PROPERTY(int, length, "Length")

  // "LogEntry({'A': '1', ...}, 2)": labels paired with values up to the
  // shorter list, a repeated label at its first place with its last value.
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(LogEntry)
};

class HeaderItem : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.HeaderItem";
  HeaderItem();
  HeaderItem(const std::string& label, GenericDataTypes data_type, int string_length_or_precision,
             bool is_scientific_notation = false);

  KARVOST_NET_PROPERTY(std::string, label, "Label")
  KARVOST_NET_PROPERTY(GenericDataTypes, data_type, "DataType")
  KARVOST_NET_PROPERTY(int, string_length_or_precision, "StringLengthOrPrecision")
  KARVOST_NET_PROPERTY(bool, is_scientific_notation, "IsScientificNotation")
  KARVOST_NET_GETTER(bool, is_numeric, "IsNumeric")

  std::string format_value(const std::string& value) const;
  bool is_variable_header(int fields) const;
  // "HeaderItem(label, GenericDataTypes.FLOAT, 2, False)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(HeaderItem)
};

class StatusLogValues : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type =
      "ThermoFisher.CommonCore.Data.Business.StatusLogValues";
  StatusLogValues();

  KARVOST_NET_PROPERTY(double, retention_time, "RetentionTime")
  KARVOST_NET_PROPERTY(std::vector<std::string>, values, "Values")

  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(StatusLogValues)
};

class TuneDataValues : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type =
      "ThermoFisher.CommonCore.Data.Business.TuneDataValues";
  TuneDataValues();

  KARVOST_NET_PROPERTY(int, id, "ID")
  KARVOST_NET_PROPERTY(std::vector<std::string>, values, "Values")

 private:
  KARVOST_NET_ADOPTING(TuneDataValues)
};

}  // namespace karvost::halvane
