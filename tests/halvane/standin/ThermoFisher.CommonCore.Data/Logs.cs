// Labelled log records (trailer extra, status log, tune data) and the
// descriptions of their fields.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;

namespace ThermoFisher.CommonCore.Data.Business
{
    public class LogEntry
    {
        private IList<string> labels = new string[0];
        private IList<string> values = new string[0];

        public IList<string> Labels { get { return labels; } set { labels = value ?? new string[0]; Length = labels.Count; } }
        public IList<string> Values { get { return values; } set { values = value ?? new string[0]; } }
        public int Length { get; set; }

        public LogEntry() { }

        public LogEntry(IList<string> labels, IList<string> values)
        {
            this.labels = labels.ToArray();
            this.values = values.ToArray();
            Length = this.labels.Count;
        }
    }

    public class HeaderItem
    {
        public string Label { get; set; }
        public GenericDataTypes DataType { get; set; }
        public int StringLengthOrPrecision { get; set; }
        public bool IsScientificNotation { get; set; }

        public bool IsNumeric
        {
            get
            {
                switch (DataType)
                {
                    case GenericDataTypes.SHORT: case GenericDataTypes.USHORT: case GenericDataTypes.LONG:
                    case GenericDataTypes.ULONG: case GenericDataTypes.FLOAT: case GenericDataTypes.DOUBLE:
                        return true;
                    default:
                        return false;
                }
            }
        }

        public HeaderItem() { Label = ""; }

        public HeaderItem(string label, GenericDataTypes dataType, int stringLengthOrPrecision, bool isScientificNotation)
        {
            Label = label;
            DataType = dataType;
            StringLengthOrPrecision = stringLengthOrPrecision;
            IsScientificNotation = isScientificNotation;
        }

        // The value text formatted by this field's type and precision;
        // texts that are no number come back unchanged.
        public string FormatValue(string value)
        {
            double d;
            if (value == null) return "";
            switch (DataType)
            {
                case GenericDataTypes.FLOAT:
                case GenericDataTypes.DOUBLE:
                    if (!double.TryParse(value, NumberStyles.Float, CultureInfo.InvariantCulture, out d)) return value;
                    return d.ToString((IsScientificNotation ? "E" : "F") + StringLengthOrPrecision, CultureInfo.InvariantCulture);
                case GenericDataTypes.TRUEFALSE: return Truth(value, "True", "False");
                case GenericDataTypes.YESNO: return Truth(value, "Yes", "No");
                case GenericDataTypes.ONOFF: return Truth(value, "On", "Off");
                case GenericDataTypes.CHAR_STRING:
                case GenericDataTypes.WCHAR_STRING:
                    return StringLengthOrPrecision > 0 && value.Length > StringLengthOrPrecision
                               ? value.Substring(0, StringLengthOrPrecision) : value;
                default:
                    return value;
            }
        }

        private static string Truth(string value, string yes, string no)
        {
            var v = value.Trim().ToLowerInvariant();
            if (v == "0" || v == "false" || v == "no" || v == "off") return no;
            return v.Length == 0 ? value : yes;
        }

        // A variable header's first item is a text field as long as the
        // table has fields: it holds one validity flag per other field.
        public bool IsVariableHeader(int fields)
        {
            return (DataType == GenericDataTypes.CHAR_STRING || DataType == GenericDataTypes.WCHAR_STRING) &&
                   StringLengthOrPrecision == fields;
        }
    }

    public class StatusLogValues
    {
        private IList<string> values = new string[0];
        public double RetentionTime { get; set; }
        public IList<string> Values { get { return values; } set { values = value == null ? new string[0] : value.ToArray(); } }
    }

    public class TuneDataValues
    {
        private IList<string> values = new string[0];
        public int ID { get; set; }
        public IList<string> Values { get { return values; } set { values = value == null ? new string[0] : value.ToArray(); } }
    }
}
