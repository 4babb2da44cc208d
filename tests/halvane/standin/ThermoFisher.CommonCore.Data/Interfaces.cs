// How scans were acquired (scan events and filters), what a raw file says
// about itself (header, error state, error log), dependent scans, FT
// averaging options and sequence records; and the raw-data surface that the
// scan helpers of this library read through.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Text;
using ThermoFisher.CommonCore.Data.Business;
using ThermoFisher.CommonCore.Data.FilterEnums;
using Range = ThermoFisher.CommonCore.Data.Business.Range;

namespace ThermoFisher.CommonCore.Data.Interfaces
{
    // What the scan factories, averaging and cached readers need of an open
    // raw file; the file reader's raw-data object implements it.
    public interface IRawDataPlus : IDisposable
    {
        RunHeader RunHeader { get; }
        ScanStatistics GetScanStatsForScanNumber(int scanNumber);
        SegmentedScan GetSegmentedScanFromScanNumber(int scanNumber, ScanStatistics stats);
        CentroidStream GetCentroidStream(int scanNumber, bool includeReferenceAndExceptionPeaks);
        ScanEvent GetScanEventForScanNumber(int scanNumber);
        double RetentionTimeFromScanNumber(int scanNumber);
        int ScanNumberFromRetentionTime(double time);
    }

    // The fields that scan events and scan filters share.
    public abstract class ScanFieldsBase
    {
        public FieldFreeRegionType FieldFreeRegion { get; set; }
        public TriState Enhanced { get; set; }
        public TriState MultiplePhotonDissociation { get; set; }
        public double MultiplePhotonDissociationValue { get; set; }
        public TriState ElectronCaptureDissociation { get; set; }
        public double ElectronCaptureDissociationValue { get; set; }
        public TriState PhotoIonization { get; set; }
        public TriState PulsedQDissociation { get; set; }
        public double PulsedQDissociationValue { get; set; }
        public TriState ElectronTransferDissociation { get; set; }
        public double ElectronTransferDissociationValue { get; set; }
        public TriState HigherEnergyCiD { get; set; }
        public double HigherEnergyCiDValue { get; set; }
        public TriState Ultra { get; set; }
        public TriState Multiplex { get; set; }
        public TriState ParamB { get; set; }
        public TriState ParamF { get; set; }
        public TriState MultiNotch { get; set; }
        public TriState ParamR { get; set; }
        public TriState ParamV { get; set; }
        public string Name { get; set; }
        public TriState SupplementalActivation { get; set; }
        public TriState MultiStateActivation { get; set; }
        public TriState CompensationVoltage { get; set; }
        public CompensationVoltageType CompensationVoltType { get; set; }
        public TriState ParamA { get; set; }
        public SectorScanType SectorScan { get; set; }
        public TriState Lock { get; set; }
        public PolarityType Polarity { get; set; }
        public MSOrderType MSOrder { get; set; }
        public TriState Dependent { get; set; }
        public TriState SourceFragmentation { get; set; }
        public SourceFragmentationValueType SourceFragmentationType { get; set; }
        public ScanModeType ScanMode { get; set; }
        public ScanDataType ScanData { get; set; }
        public IonizationModeType IonizationMode { get; set; }
        public TriState Corona { get; set; }
        public DetectorType Detector { get; set; }
        public double DetectorValue { get; set; }
        public TriState Wideband { get; set; }
        public MassAnalyzerType MassAnalyzer { get; set; }
        public TriState TurboScan { get; set; }

        // Steps, scan ranges, source-fragmentation values and calibrators.
        internal List<Reaction> reactions = new List<Reaction>();
        internal List<Range> massRanges = new List<Range>();
        internal List<double> sourceFragmentationInfo = new List<double>();
        internal List<Range> sourceFragmentationMassRanges = new List<Range>();
        internal List<double> massCalibrators = new List<double>();

        protected ScanFieldsBase()
        {
            Name = "";
            Enhanced = MultiplePhotonDissociation = ElectronCaptureDissociation = PhotoIonization = TriState.Off;
            PulsedQDissociation = ElectronTransferDissociation = HigherEnergyCiD = Ultra = Multiplex = TriState.Off;
            ParamA = ParamB = ParamF = MultiNotch = ParamR = ParamV = SupplementalActivation = TriState.Off;
            MultiStateActivation = CompensationVoltage = Lock = Dependent = SourceFragmentation = TriState.Off;
            Corona = Wideband = TurboScan = TriState.Off;
            FieldFreeRegion = FieldFreeRegionType.Any;
            SectorScan = SectorScanType.Any;
            Detector = DetectorType.Any;
            Polarity = PolarityType.Positive;
            MSOrder = MSOrderType.Ms;
            ScanData = ScanDataType.Centroid;
            ScanMode = ScanModeType.Full;
            IonizationMode = IonizationModeType.NanoSpray;
            MassAnalyzer = MassAnalyzerType.MassAnalyzerFTMS;
        }

        protected void CopyFieldsFrom(ScanFieldsBase other)
        {
            foreach (var p in typeof(ScanFieldsBase).GetProperties())
                if (p.CanWrite) p.SetValue(this, p.GetValue(other, null), null);
            reactions = other.reactions.ToList();
            massRanges = other.massRanges.ToList();
            sourceFragmentationInfo = other.sourceFragmentationInfo.ToList();
            sourceFragmentationMassRanges = other.sourceFragmentationMassRanges.ToList();
            massCalibrators = other.massCalibrators.ToList();
        }

        private static string Analyzer(MassAnalyzerType a)
        {
            switch (a)
            {
                case MassAnalyzerType.MassAnalyzerITMS: return "ITMS";
                case MassAnalyzerType.MassAnalyzerTQMS: return "TQMS";
                case MassAnalyzerType.MassAnalyzerSQMS: return "SQMS";
                case MassAnalyzerType.MassAnalyzerTOFMS: return "TOFMS";
                case MassAnalyzerType.MassAnalyzerSector: return "SECTOR";
                case MassAnalyzerType.MassAnalyzerAstral: return "ASTMS";
                default: return "FTMS";
            }
        }

        private static string Ionization(IonizationModeType m)
        {
            switch (m)
            {
                case IonizationModeType.ElectronImpact: return "EI";
                case IonizationModeType.ChemicalIonization: return "CI";
                case IonizationModeType.FastAtomBombardment: return "FAB";
                case IonizationModeType.ElectroSpray: return "ESI";
                case IonizationModeType.AtmosphericPressureChemicalIonization: return "APCI";
                case IonizationModeType.ThermoSpray: return "TSP";
                case IonizationModeType.FieldDesorption: return "FD";
                case IonizationModeType.MatrixAssistedLaserDesorptionIonization: return "MALDI";
                case IonizationModeType.GlowDischarge: return "GD";
                case IonizationModeType.Any: return "";
                default: return "NSI";
            }
        }

        private static string Activation(ActivationType a)
        {
            switch (a)
            {
                case ActivationType.CollisionInducedDissociation: return "cid";
                case ActivationType.MultiPhotonDissociation: return "mpd";
                case ActivationType.ElectronCaptureDissociation: return "ecd";
                case ActivationType.PQD: return "pqd";
                case ActivationType.ElectronTransferDissociation: return "etd";
                case ActivationType.HigherEnergyCollisionalDissociation: return "hcd";
                case ActivationType.ProtonTransferReaction: return "ptr";
                case ActivationType.UltraVioletPhotoDissociation: return "uvpd";
                default: return "act";
            }
        }

        // The filter text these fields describe, as
        // "FTMS + c NSI d Full ms2 500.0000@hcd27.00 [150.0000-1800.0000]".
        protected string ComposeText()
        {
            var c = CultureInfo.InvariantCulture;
            var parts = new List<string> { Analyzer(MassAnalyzer) };
            if (Polarity != PolarityType.Any) parts.Add(Polarity == PolarityType.Positive ? "+" : "-");
            if (ScanData != ScanDataType.Any) parts.Add(ScanData == ScanDataType.Centroid ? "c" : "p");
            var ion = Ionization(IonizationMode);
            if (ion.Length > 0) parts.Add(ion);
            if (Dependent == TriState.On) parts.Add("d");
            if (ScanMode != ScanModeType.Any) parts.Add(ScanMode.ToString());
            int order = (int)MSOrder;
            var ms = order <= 1 ? "ms" : "ms" + order.ToString(c);
            foreach (var r in reactions)
                ms += " " + r.PrecursorMass.ToString("F4", c) + "@" + Activation(r.ActivationType) +
                      r.CollisionEnergy.ToString("F2", c);
            parts.Add(ms);
            if (massRanges.Count > 0)
                parts.Add("[" + string.Join(", ", massRanges.Select(r => r.Low.ToString("F4", c) + "-" + r.High.ToString("F4", c))) + "]");
            return string.Join(" ", parts);
        }
    }

    public class ScanEvent : ScanFieldsBase
    {
        internal string text;

        public int ScanTypeIndex { get; set; }
        public int MassCount { get { return reactions.Count; } }
        public int MassRangeCount { get { return massRanges.Count; } }
        public int SourceFragmentationInfoCount { get { return sourceFragmentationInfo.Count; } }
        public EventAccurateMass AccurateMass { get; set; }
        public bool IsValid { get; set; }
        public bool IsCustom { get; set; }
        public int SourceFragmentationMassRangeCount { get { return sourceFragmentationMassRanges.Count; } }
        public int MassCalibratorCount { get { return massCalibrators.Count; } }

        public ScanEvent()
        {
            text = "";
            AccurateMass = EventAccurateMass.Internal;
            IsValid = true;
            ScanTypeIndex = -1;
        }

        // An event of the given fields, steps and scan ranges; `text` null
        // composes the filter text from them.
        public static ScanEvent Create(ScanFieldsBase fields, IEnumerable<Reaction> steps, IEnumerable<Range> ranges, string text)
        {
            var e = new ScanEvent();
            if (fields != null) e.CopyFieldsFrom(fields);
            e.reactions = steps.ToList();
            e.massRanges = ranges.ToList();
            e.text = text ?? e.ComposeText();
            return e;
        }

        private Reaction Step(int index)
        {
            if (index < 0 || index >= reactions.Count)
                throw new ArgumentOutOfRangeException("index", "The event has no MS/MS step " + index + ".");
            return reactions[index];
        }

        public ActivationType GetActivation(int index) { return Step(index).ActivationType; }
        public double GetEnergy(int index) { return Step(index).CollisionEnergy; }
        public EnergyType GetEnergyValid(int index) { return Step(index).CollisionEnergyValid ? EnergyType.Valid : EnergyType.Any; }
        public double GetFirstPrecursorMass(int index) { return Step(index).FirstPrecursorMass; }
        public bool GetIsMultipleActivation(int index) { return Step(index).MultipleActivation; }
        public double GetIsolationWidth(int index) { return Step(index).IsolationWidth; }
        public double GetIsolationWidthOffset(int index) { return Step(index).IsolationWidthOffset; }
        public double GetLastPrecursorMass(int index) { return Step(index).LastPrecursorMass; }
        public double GetMass(int index) { return Step(index).PrecursorMass; }
        public bool GetPrecursorRangeValidity(int index) { return Step(index).PrecursorRangeIsValid; }
        public Reaction GetReaction(int index) { return Step(index); }

        public Range GetMassRange(int index)
        {
            if (index < 0 || index >= massRanges.Count)
                throw new ArgumentOutOfRangeException("index", "The event has no mass range " + index + ".");
            return massRanges[index];
        }

        public double GetSourceFragmentationInfo(int index) { return sourceFragmentationInfo[index]; }
        public double GetMassCalibrator(int index) { return massCalibrators[index]; }
        public Range GetSourceFragmentationMassRange(int index) { return sourceFragmentationMassRanges[index]; }

        public override string ToString() { return text; }
    }

    // The programmed scan events of the method, by segment.
    public class ProgrammedScanEvents
    {
        private readonly List<List<ScanEvent>> segments;

        public ProgrammedScanEvents(IEnumerable<IEnumerable<ScanEvent>> segments)
        {
            this.segments = segments.Select(s => s.ToList()).ToList();
        }

        public int Segments { get { return segments.Count; } }
        public int ScanEvents { get { return segments.Sum(s => s.Count); } }
        public ScanEvent GetEvent(int segment, int eventNumber) { return segments[segment][eventNumber]; }
        public ScanEvent GetEvent(int eventNumber) { return segments.SelectMany(s => s).ElementAt(eventNumber); }
        public int GetEventCount(int segment) { return segments[segment].Count; }
    }

    public class ScanFilter : ScanFieldsBase
    {
        private string text;
        private SourceFragmentationInfoValidType[] sourceFragmentationInfoValid = new SourceFragmentationInfoValidType[0];
        private List<double> compensationVoltages = new List<double>();

        public FilterAccurateMass AccurateMass { get; private set; }
        public int MassPrecision { get; set; }
        public int MetaFilters { get; set; }
        public int UniqueMassCount { get { return reactions.Select(r => r.PrecursorMass).Distinct().Count(); } }
        // Any list of the members or of their integer values.
        public System.Collections.IList SourceFragmentationInfoValid
        {
            get { return sourceFragmentationInfoValid; }
            set
            {
                var v = new SourceFragmentationInfoValidType[value == null ? 0 : value.Count];
                for (int i = 0; i < v.Length; i++) v[i] = (SourceFragmentationInfoValidType)Convert.ToInt32(value[i]);
                sourceFragmentationInfoValid = v;
            }
        }
        public string LocaleName { get; set; }
        public int CompensationVoltageCount { get { return compensationVoltages.Count; } }
        public int SouceFragmentaionValueCount { get { return sourceFragmentationInfo.Count; } }

        public ScanFilter() { text = null; MassPrecision = 4; LocaleName = ""; AccurateMass = FilterAccurateMass.Off; }

        // The filter that selects scans of the given event.
        public ScanFilter(ScanEvent scanEvent) : this()
        {
            CopyFieldsFrom(scanEvent);
            text = scanEvent.ToString();
            fieldsAtText = Snapshot();
            sourceFragmentationInfoValid = scanEvent.sourceFragmentationInfo.Select(_ => SourceFragmentationInfoValidType.Energy).ToArray();
            AccurateMass = scanEvent.AccurateMass == EventAccurateMass.Off ? FilterAccurateMass.Off
                         : scanEvent.AccurateMass == EventAccurateMass.Internal ? FilterAccurateMass.Internal
                         : FilterAccurateMass.External;
        }

        private string fieldsAtText;

        private string Snapshot()
        {
            var sb = new StringBuilder();
            foreach (var p in typeof(ScanFieldsBase).GetProperties()) sb.Append(p.GetValue(this, null)).Append('|');
            return sb.ToString();
        }

        public double CompensationVoltageValue(int index) { return compensationVoltages[index]; }
        public SourceFragmentationInfoValidType GetSourceFragmentationInfoValid(int index) { return sourceFragmentationInfoValid[index]; }
        public int IndexToMultipleActivationIndex(int index)
        {
            int k = 0;
            for (int i = 0; i < index && i < reactions.Count; i++)
                if (!reactions[i].MultipleActivation) k++;
            return k;
        }
        public double SourceFragmentationValue(int index) { return sourceFragmentationInfo[index]; }

        // The text the filter was made from while its fields are unchanged,
        // else the text its fields compose.
        public override string ToString()
        {
            if (text != null && Snapshot() == fieldsAtText) return text;
            return ComposeText();
        }
    }

    public class FileHeader
    {
        public string WhoCreatedId { get; set; }
        public string WhoCreatedLogon { get; set; }
        public string WhoModifiedId { get; set; }
        public string WhoModifiedLogon { get; set; }
        public FileType FileType { get; set; }
        public int Revision { get; set; }
        public DateTime CreationDate { get; set; }
        public DateTime ModifiedDate { get; set; }
        public int NumberOfTimesModified { get; set; }
        public int NumberOfTimesCalibrated { get; set; }
        public string FileDescription { get; set; }

        public FileHeader()
        {
            WhoCreatedId = WhoCreatedLogon = WhoModifiedId = WhoModifiedLogon = FileDescription = "";
            FileType = FileType.RawFile;
        }
    }

    public class FileError
    {
        public bool HasError { get; set; }
        public bool HasWarning { get; set; }
        public int ErrorCode { get; set; }
        public string ErrorMessage { get; set; }
        public string WarningMessage { get; set; }

        public FileError() { ErrorMessage = WarningMessage = ""; }
    }

    public class ErrorLogEntry
    {
        public double RetentionTime { get; set; }
        public string Message { get; set; }
    }

    public class FtAverageOptions
    {
        public int MaxChargeDeterminations { get; set; }
        public bool MergeInParallel { get; set; }
        public int MaxScansMerged { get; set; }
        public int MergeTaskBatching { get; set; }
        public bool UseNoiseTableWhenAvailable { get; set; }

        public FtAverageOptions()
        {
            MaxChargeDeterminations = 10;
            MergeInParallel = false;
            MaxScansMerged = 1000;
            MergeTaskBatching = 10;
            UseNoiseTableWhenAvailable = true;
        }
    }

    public class ScanDependentDetails
    {
        private double[] precursorMasses = new double[0], isolationWidths = new double[0];
        public int ScanIndex { get; set; }
        public string FilterString { get; set; }
        public IList<double> PrecursorMassArray { get { return precursorMasses; } set { precursorMasses = value == null ? new double[0] : value.ToArray(); } }
        public IList<double> IsolationWidthArray { get { return isolationWidths; } set { isolationWidths = value == null ? new double[0] : value.ToArray(); } }
    }

    public class ScanDependents
    {
        private ScanDependentDetails[] details = new ScanDependentDetails[0];
        public RawFileClassification RawFileInstrumentType { get; set; }
        public IList<ScanDependentDetails> ScanDependentDetailArray
        {
            get { return details; }
            set { details = value == null ? new ScanDependentDetails[0] : value.ToArray(); }
        }
    }

    public class SequenceInfo
    {
        public IList<int> ColumnWidth { get; set; }
        public IList<int> TypeToColumnPosition { get; set; }
        public BracketType Bracket { get; set; }
        public IList<string> UserPrivateLabel { get; set; }
        public string TrayConfiguration { get; set; }
        public IList<string> UserLabel { get; set; }

        public SequenceInfo()
        {
            ColumnWidth = new int[0];
            TypeToColumnPosition = new int[0];
            UserPrivateLabel = Enumerable.Repeat("", 5).ToArray();
            UserLabel = Enumerable.Repeat("", 5).ToArray();
            TrayConfiguration = "";
        }
    }

    // A sequence of samples. This library reads raw files only: saving a
    // sequence reports failure through the file error.
    public class SequenceFileWriter
    {
        public FileHeader FileHeader { get; private set; }
        public FileError FileError { get; private set; }
        public bool IsError { get { return FileError.HasError; } }
        public SequenceInfo Info { get; set; }
        public IList<SampleInformation> Samples { get; private set; }
        public string FileName { get; set; }
        public BracketType Bracket { get { return Info.Bracket; } set { Info.Bracket = value; } }
        public string TrayConfiguration { get { return Info.TrayConfiguration; } set { Info.TrayConfiguration = value; } }

        public SequenceFileWriter()
        {
            FileHeader = new FileHeader { FileType = FileType.SampleList };
            FileError = new FileError();
            Info = new SequenceInfo();
            Samples = new List<SampleInformation>();
            FileName = "";
        }

        public string GetUserColumnLabel(int index) { return Info.UserLabel[index]; }

        public bool SetUserColumnLabel(int index, string label)
        {
            if (index < 0 || index >= Info.UserLabel.Count) return false;
            Info.UserLabel[index] = label;
            return true;
        }

        public bool Save()
        {
            FileError.HasError = true;
            FileError.ErrorCode = 1;
            FileError.ErrorMessage = "Writing sequence files is not supported.";
            return false;
        }
    }
}
