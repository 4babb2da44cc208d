// Instrument, run header, selection, sample and auto-sampler records.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;

namespace ThermoFisher.CommonCore.Data.Business
{
    internal static class TextForm
    {
        public static string Of(object v)
        {
            if (v == null) return "None";
            if (v is bool) return (bool)v ? "True" : "False";
            if (v is Enum) return v.GetType().Name + "." + v;
            var list = v as System.Collections.IEnumerable;
            if (list != null && !(v is string))
            {
                var parts = new List<string>();
                foreach (var x in list) parts.Add(Of(x));
                return "[" + string.Join(", ", parts) + "]";
            }
            return Convert.ToString(v, System.Globalization.CultureInfo.InvariantCulture);
        }

        public static string Record(string name, params object[] labelValues)
        {
            var sb = new StringBuilder(name).Append('(');
            for (int i = 0; i + 1 < labelValues.Length; i += 2)
            {
                if (i > 0) sb.Append(", ");
                sb.Append(labelValues[i]).Append('=').Append(Of(labelValues[i + 1]));
            }
            return sb.Append(')').ToString();
        }
    }

    public class InstrumentData : ICloneable
    {
        public string Name { get; set; }
        public string Model { get; set; }
        public string SerialNumber { get; set; }
        public string SoftwareVersion { get; set; }
        public string HardwareVersion { get; set; }
        public IList<string> ChannelLabels { get { return channelLabels; } set { channelLabels = value == null ? new string[0] : value.ToArray(); } }
        public DataUnits Units { get; set; }
        public string Flags { get; set; }
        public string AxisLabelX { get; set; }
        public string AxisLabelY { get; set; }
        public bool IsValid { get; set; }
        public bool HasAccurateMassPrecursors { get; set; }

        private string[] channelLabels = new string[0];

        public InstrumentData()
        {
            Name = Model = SerialNumber = SoftwareVersion = HardwareVersion = Flags = AxisLabelX = AxisLabelY = "";
        }

        public object Clone()
        {
            var c = (InstrumentData)MemberwiseClone();
            c.channelLabels = (string[])channelLabels.Clone();
            return c;
        }

        // Files of the TSQ Quantum family name it in their model.
        public bool IsTsqQuantumFile()
        {
            return Model != null && Model.IndexOf("TSQ Quantum", StringComparison.OrdinalIgnoreCase) >= 0;
        }

        public override string ToString()
        {
            return TextForm.Record("InstrumentData", "Name", Name, "Model", Model, "SerialNumber", SerialNumber,
                                   "SoftwareVersion", SoftwareVersion, "HardwareVersion", HardwareVersion,
                                   "ChannelLabels", ChannelLabels, "Units", Units, "Flags", Flags,
                                   "AxisLabelX", AxisLabelX, "AxisLabelY", AxisLabelY, "IsValid", IsValid,
                                   "HasAccurateMassPrecursors", HasAccurateMassPrecursors);
        }
    }

    public class RunHeader
    {
        public int FirstSpectrum { get; set; }
        public int LastSpectrum { get; set; }
        public double StartTime { get; set; }
        public double EndTime { get; set; }
        public double LowMass { get; set; }
        public double HighMass { get; set; }
        public double MassResolution { get; set; }
        public double ExpectedRuntime { get; set; }
        public double MaxIntegratedIntensity { get; set; }
        public int MaxIntensity { get; set; }
        public ToleranceUnits ToleranceUnit { get; set; }

        public override string ToString()
        {
            return TextForm.Record("RunHeader", "FirstSpectrum", FirstSpectrum, "LastSpectrum", LastSpectrum,
                                   "StartTime", StartTime, "EndTime", EndTime, "LowMass", LowMass, "HighMass", HighMass,
                                   "MassResolution", MassResolution, "ExpectedRuntime", ExpectedRuntime,
                                   "MaxIntegratedIntensity", MaxIntegratedIntensity, "MaxIntensity", MaxIntensity,
                                   "ToleranceUnit", ToleranceUnit);
        }
    }

    // The header of the selected data stream, with its record counts.
    public class RunHeaderEx
    {
        public int SpectraCount { get; set; }
        public double HighMass { get; set; }
        public double LowMass { get; set; }
        public double EndTime { get; set; }
        public double StartTime { get; set; }
        public int LastSpectrum { get; set; }
        public int FirstSpectrum { get; set; }
        public string Comment2 { get; set; }
        public string Comment1 { get; set; }
        public double MaxIntensity { get; set; }
        public int FilterMassPrecision { get; set; }
        public double ExpectedRunTime { get; set; }
        public double MassResolution { get; set; }
        public int InAcquisition { get; set; }
        public int TrailerExtraCount { get; set; }
        public int TrailerScanEventCount { get; set; }
        public int ErrorLogCount { get; set; }
        public int TuneDataCount { get; set; }
        public int StatusLogCount { get; set; }
        public ToleranceUnits ToleranceUnit { get; set; }
        public double MaxIntegratedIntensity { get; set; }
    }

    public class InstrumentSelection
    {
        public int InstrumentIndex { get; private set; }
        public Device DeviceType { get; private set; }

        public InstrumentSelection(int instrumentIndex, Device deviceType)
        {
            InstrumentIndex = instrumentIndex;
            DeviceType = deviceType;
        }
    }

    public class SampleInformation : ICloneable
    {
        public const int MaxUserTextColumnCount = 20;

        public string SampleName { get; set; }
        public string SampleId { get; set; }
        public SampleType SampleType { get; set; }
        public string Comment { get; set; }
        public int RowNumber { get; set; }
        public string Path { get; set; }
        public string RawFileName { get; set; }
        public string InstrumentMethodFile { get; set; }
        public string ProcessingMethodFile { get; set; }
        public string CalibrationFile { get; set; }
        public string CalibrationLevel { get; set; }
        public string Vial { get; set; }
        public double InjectionVolume { get; set; }
        public double SampleVolume { get; set; }
        public double SampleWeight { get; set; }
        public double IstdAmount { get; set; }
        public double DilutionFactor { get; set; }
        public string Barcode { get; set; }
        public BarcodeStatusType BarcodeStatus { get; set; }
        public IList<string> UserText { get { return userText; } set { userText = value == null ? new string[0] : value.ToArray(); } }

        private string[] userText;

        public SampleInformation() { PerformDefaultSettings(); }

        // Empty texts, zero amounts, a dilution factor of 1 and 20 empty user texts.
        public void PerformDefaultSettings()
        {
            SampleName = SampleId = Comment = Path = RawFileName = InstrumentMethodFile = "";
            ProcessingMethodFile = CalibrationFile = CalibrationLevel = Vial = Barcode = "";
            SampleType = SampleType.Unknown;
            BarcodeStatus = BarcodeStatusType.NotRead;
            RowNumber = 0;
            InjectionVolume = SampleVolume = SampleWeight = IstdAmount = 0.0;
            DilutionFactor = 1.0;
            userText = Enumerable.Repeat("", MaxUserTextColumnCount).ToArray();
        }

        public SampleInformation DeepCopy()
        {
            var c = (SampleInformation)MemberwiseClone();
            c.userText = (string[])userText.Clone();
            return c;
        }

        public object Clone() { return DeepCopy(); }

        public bool DeepEquals(object other)
        {
            var o = other as SampleInformation;
            if (o == null) return false;
            return SampleName == o.SampleName && SampleId == o.SampleId && SampleType == o.SampleType &&
                   Comment == o.Comment && RowNumber == o.RowNumber && Path == o.Path &&
                   RawFileName == o.RawFileName && InstrumentMethodFile == o.InstrumentMethodFile &&
                   ProcessingMethodFile == o.ProcessingMethodFile && CalibrationFile == o.CalibrationFile &&
                   CalibrationLevel == o.CalibrationLevel && Vial == o.Vial && InjectionVolume == o.InjectionVolume &&
                   SampleVolume == o.SampleVolume && SampleWeight == o.SampleWeight && IstdAmount == o.IstdAmount &&
                   DilutionFactor == o.DilutionFactor && Barcode == o.Barcode && BarcodeStatus == o.BarcodeStatus &&
                   userText.SequenceEqual(o.userText);
        }

        public override bool Equals(object obj) { return DeepEquals(obj); }

        public override int GetHashCode()
        {
            return (SampleName ?? "").GetHashCode() ^ (SampleId ?? "").GetHashCode() * 31 ^ RowNumber;
        }

        public override string ToString()
        {
            return TextForm.Record("SampleInformation", "SampleVolume", SampleVolume, "SampleType", SampleType,
                                   "ProcessingMethodFile", ProcessingMethodFile, "Path", Path, "RowNumber", RowNumber,
                                   "IstdAmount", IstdAmount, "CalibrationFile", CalibrationFile, "RawFileName", RawFileName,
                                   "InstrumentMethodFile", InstrumentMethodFile, "DilutionFactor", DilutionFactor,
                                   "CalibrationLevel", CalibrationLevel, "BarcodeStatus", BarcodeStatus, "Barcode", Barcode,
                                   "InjectionVolume", InjectionVolume, "Vial", Vial, "SampleName", SampleName,
                                   "SampleId", SampleId, "Comment", Comment, "SampleWeight", SampleWeight,
                                   "UserText", UserText);
        }
    }
}

namespace ThermoFisher.CommonCore.Data
{
    public class AutoSamplerInformation
    {
        public int TrayIndex { get; set; }
        public int VialIndex { get; set; }
        public int VialsPerTray { get; set; }
        public int VialsPerTrayX { get; set; }
        public int VialsPerTrayY { get; set; }
        public TrayShape TrayShape { get; set; }
        public string TrayName { get; set; }

        public string TrayShapeAsString
        {
            get
            {
                switch (TrayShape)
                {
                    case TrayShape.Rectangular: return "Rectangular";
                    case TrayShape.Circular: return "Circular";
                    case TrayShape.StaggeredOdd: return "Staggered odd";
                    case TrayShape.StaggeredEven: return "Staggered even";
                    case TrayShape.Unknown: return "Unknown";
                    default: return "Invalid";
                }
            }
        }

        // A record that holds nothing: every index -1, shape Invalid.
        public AutoSamplerInformation()
        {
            TrayIndex = VialIndex = VialsPerTray = VialsPerTrayX = VialsPerTrayY = -1;
            TrayShape = TrayShape.Invalid;
            TrayName = "";
        }
    }
}
