// The raw-data object of an open fixture file and the factory that opens it.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using ThermoFisher.CommonCore.Data;
using ThermoFisher.CommonCore.Data.Business;
using ThermoFisher.CommonCore.Data.FilterEnums;
using ThermoFisher.CommonCore.Data.Interfaces;
using Range = ThermoFisher.CommonCore.Data.Business.Range;

namespace ThermoFisher.CommonCore.RawFileReader
{
    public static class RawFileReaderAdapter
    {
        // Opens a raw file. A file that is missing, unreadable, of another
        // format or cut short raises an exception naming the cause; a file
        // recorded with errors opens with IsError set.
        public static RawFileAccessor FileFactory(string fileName)
        {
            if (fileName == null) throw new ArgumentNullException("fileName");
            if (!File.Exists(fileName)) throw new FileNotFoundException("The raw file \"" + fileName + "\" does not exist.", fileName);
            var stream = new FileStream(fileName, FileMode.Open, FileAccess.Read, FileShare.Read | FileShare.Delete);
            try
            {
                var fixture = FixtureFile.Read(stream, fileName);
                return new RawFileAccessor(fileName, stream, fixture);
            }
            catch
            {
                stream.Dispose();
                throw;
            }
        }
    }

    public class RawFileAccessor : IRawDataPlus
    {
        private readonly string fileName;
        private FileStream stream;
        private readonly FixtureFile fx;
        private readonly Dictionary<string, ScanEvent> eventsByText = new Dictionary<string, ScanEvent>();
        private readonly ScanEvent[] scanEvents;
        private Device selectedDevice = Device.none;
        private int selectedIndex;
        private InstrumentSelection selection;
        // Largest TIC and largest peak of the MS scans, found once at open.
        private readonly double maxIntegratedIntensity, maxIntensity;

        internal RawFileAccessor(string fileName, FileStream stream, FixtureFile fixture)
        {
            this.fileName = fileName;
            this.stream = stream;
            fx = fixture;
            scanEvents = fx.Scans.Select(MakeEvent).ToArray();
            IncludeReferenceAndExceptionData = false;
            foreach (var s in fx.Scans)
            {
                double sum = 0.0;
                foreach (var v in s.Intensities)
                {
                    sum += v;
                    maxIntensity = Math.Max(maxIntensity, v);
                }
                maxIntegratedIntensity = Math.Max(maxIntegratedIntensity, sum);
            }
        }

        // Scans of one filter text share one event object.
        private ScanEvent MakeEvent(FixtureScan s)
        {
            ScanEvent e;
            if (eventsByText.TryGetValue(s.Filter, out e)) return e;
            var fields = ScanEvent.Create(null, new Reaction[0], new Range[0], "");
            fields.MSOrder = (MSOrderType)s.MsOrder;
            fields.Polarity = (PolarityType)s.Polarity;
            fields.MassAnalyzer = (MassAnalyzerType)s.MassAnalyzer;
            fields.IonizationMode = (IonizationModeType)s.IonizationMode;
            fields.ScanMode = (ScanModeType)s.ScanMode;
            fields.ScanData = s.Centroid ? ScanDataType.Centroid : ScanDataType.Profile;
            fields.Dependent = (" " + s.Filter + " ").Contains(" d ") ? TriState.On : TriState.Off;
            var steps = s.Reactions.Select(r => new Reaction
            {
                PrecursorMass = r.PrecursorMass, IsolationWidth = r.IsolationWidth, CollisionEnergy = r.CollisionEnergy,
                ActivationType = (ActivationType)r.Activation, CollisionEnergyValid = r.CollisionEnergyValid,
                IsolationWidthOffset = r.IsolationWidthOffset, PrecursorRangeIsValid = r.PrecursorRangeIsValid,
                FirstPrecursorMass = r.FirstPrecursorMass, LastPrecursorMass = r.LastPrecursorMass
            }).ToList();
            foreach (var r in steps)
            {
                if (r.ActivationType == ActivationType.HigherEnergyCollisionalDissociation) { fields.HigherEnergyCiD = TriState.On; fields.HigherEnergyCiDValue = r.CollisionEnergy; }
                if (r.ActivationType == ActivationType.ElectronTransferDissociation) { fields.ElectronTransferDissociation = TriState.On; fields.ElectronTransferDissociationValue = r.CollisionEnergy; }
            }
            e = ScanEvent.Create(fields, steps, new[] { new Range(s.LowMass, s.HighMass) }, s.Filter);
            e.ScanTypeIndex = eventsByText.Count;
            eventsByText[s.Filter] = e;
            return e;
        }

        private void CheckOpen()
        {
            if (stream == null) throw new ObjectDisposedException("RawFileAccessor", "The raw file has been closed.");
        }

        private void CheckSelected()
        {
            CheckOpen();
            if (selectedDevice == Device.none) throw new InvalidOperationException("No instrument is selected.");
        }

        private bool MsSelected { get { return selectedDevice == Device.MS; } }

        private FixtureDevice SelectedDevice
        {
            get
            {
                var of = fx.Devices.Where(d => d.Device == (int)selectedDevice).ToList();
                return selectedIndex >= 1 && selectedIndex <= of.Count ? of[selectedIndex - 1] : null;
            }
        }

        private FixtureScan ScanOf(int scanNumber)
        {
            CheckSelected();
            if (!MsSelected) throw new InvalidOperationException("The selected instrument records no mass spectra.");
            long first = fx.Scans.Length == 0 ? 0 : fx.Scans[0].Number;
            long i = scanNumber - first;
            if (fx.Scans.Length == 0 || i < 0 || i >= fx.Scans.Length)
                throw new ArgumentOutOfRangeException("scanNumber", "Scan " + scanNumber + " is not in the file.");
            return fx.Scans[i];
        }

        private int IndexOf(int scanNumber) { ScanOf(scanNumber); return (int)(scanNumber - fx.Scans[0].Number); }

        // --- file-level properties ---------------------------------------

        public AutoSamplerInformation AutoSamplerInformation
        {
            get
            {
                CheckOpen();
                if (!fx.HasAutoSampler) return new AutoSamplerInformation();
                return new AutoSamplerInformation
                {
                    TrayIndex = fx.TrayIndex, VialIndex = fx.VialIndex, VialsPerTray = fx.VialsPerTray,
                    VialsPerTrayX = fx.VialsPerTrayX, VialsPerTrayY = fx.VialsPerTrayY,
                    TrayShape = (TrayShape)fx.TrayShape, TrayName = fx.TrayName
                };
            }
        }

        public string ComputerName { get { return "karvost-standin"; } }
        public string[] UserLabel { get { return Enumerable.Range(1, 5).Select(i => "Study " + i).ToArray(); } }
        public bool IncludeReferenceAndExceptionData { get; set; }

        public RunHeader RunHeader
        {
            get
            {
                CheckSelected();
                var h = new RunHeader();
                if (MsSelected)
                {
                    h.FirstSpectrum = (int)fx.FirstScan; h.LastSpectrum = (int)fx.LastScan;
                    h.StartTime = fx.StartTime; h.EndTime = fx.EndTime; h.LowMass = fx.LowMass; h.HighMass = fx.HighMass;
                    h.MassResolution = fx.MassResolution; h.ExpectedRuntime = fx.ExpectedRuntime;
                    h.MaxIntegratedIntensity = maxIntegratedIntensity;
                    h.MaxIntensity = (int)Math.Min(int.MaxValue, maxIntensity);
                    h.ToleranceUnit = (ToleranceUnits)fx.ToleranceUnit;
                }
                else
                {
                    var d = SelectedDevice;
                    int n = d == null ? 0 : d.Times.Length;
                    h.FirstSpectrum = 1; h.LastSpectrum = n;
                    h.StartTime = n == 0 ? 0.0 : d.Times[0]; h.EndTime = n == 0 ? 0.0 : d.Times[n - 1];
                    h.MaxIntensity = n == 0 ? 0 : (int)Math.Min(int.MaxValue, d.Values.Max());
                    h.ToleranceUnit = (ToleranceUnits)fx.ToleranceUnit;
                }
                return h;
            }
        }

        public RunHeaderEx RunHeaderEx
        {
            get
            {
                var h = RunHeader;
                bool ms = MsSelected;
                int count = ms ? fx.Scans.Length : h.LastSpectrum;
                return new RunHeaderEx
                {
                    SpectraCount = count, HighMass = h.HighMass, LowMass = h.LowMass, EndTime = h.EndTime,
                    StartTime = h.StartTime, LastSpectrum = h.LastSpectrum, FirstSpectrum = h.FirstSpectrum,
                    Comment1 = ms ? fx.Comment1 : "", Comment2 = ms ? fx.Comment2 : "", MaxIntensity = h.MaxIntensity,
                    FilterMassPrecision = 4, ExpectedRunTime = h.ExpectedRuntime, MassResolution = h.MassResolution,
                    InAcquisition = 0,
                    TrailerExtraCount = ms ? fx.Scans.Count(s => s.TrailerLabels.Length > 0) : 0,
                    TrailerScanEventCount = ms ? fx.Scans.Length : 0,
                    ErrorLogCount = ms ? fx.ErrorMessages.Length : 0,
                    TuneDataCount = ms ? fx.TuneData.Length : 0,
                    StatusLogCount = ms ? fx.StatusLog.Length : 0,
                    ToleranceUnit = h.ToleranceUnit, MaxIntegratedIntensity = h.MaxIntegratedIntensity
                };
            }
        }

        public int InstrumentMethodsCount { get { CheckOpen(); return string.IsNullOrEmpty(fx.InstrumentMethod) ? 0 : 1; } }
        public string Path { get { return System.IO.Path.GetDirectoryName(System.IO.Path.GetFullPath(fileName)); } }
        public string FileName { get { return System.IO.Path.GetFileName(fileName); } }
        public DateTime CreationDate { get { return fx.CreationDate; } }

        public InstrumentSelection SelectedInstrument
        {
            get { return selection ?? new InstrumentSelection(0, Device.none); }
        }

        public SampleInformation SampleInformation
        {
            get
            {
                CheckOpen();
                var s = new SampleInformation();
                var t = fx.Sample;
                s.SampleName = t[0]; s.SampleId = t[1]; s.Comment = t[2]; s.Path = t[3]; s.RawFileName = t[4];
                s.InstrumentMethodFile = t[5]; s.ProcessingMethodFile = t[6]; s.CalibrationFile = t[7];
                s.CalibrationLevel = t[8]; s.Vial = t[9]; s.Barcode = t[10];
                s.SampleType = (SampleType)fx.SampleType; s.RowNumber = fx.RowNumber;
                s.InjectionVolume = fx.InjectionVolume; s.SampleVolume = fx.SampleVolume; s.SampleWeight = fx.SampleWeight;
                s.IstdAmount = fx.IstdAmount; s.DilutionFactor = fx.DilutionFactor;
                s.BarcodeStatus = (BarcodeStatusType)fx.BarcodeStatus;
                s.UserText = fx.UserText;
                return s;
            }
        }

        public int InstrumentCount { get { return 1 + fx.Devices.Length; } }
        public bool IsError { get { return fx.OpenError; } }
        public bool InAcquisition { get { return false; } }
        public string CreatorId { get { return fx.WhoCreatedId; } }

        public FileError FileError
        {
            get
            {
                return new FileError
                {
                    HasError = fx.OpenError, ErrorCode = fx.OpenError ? 1 : 0,
                    ErrorMessage = fx.OpenError ? fx.OpenErrorText : ""
                };
            }
        }

        public FileHeader FileHeader
        {
            get
            {
                return new FileHeader
                {
                    WhoCreatedId = fx.WhoCreatedId, WhoCreatedLogon = fx.WhoCreatedLogon,
                    WhoModifiedId = fx.WhoModifiedId, WhoModifiedLogon = fx.WhoModifiedLogon,
                    FileType = (FileType)fx.FileType, Revision = fx.Revision, CreationDate = fx.HeaderCreationDate,
                    ModifiedDate = fx.HeaderModifiedDate, NumberOfTimesModified = fx.TimesModified,
                    NumberOfTimesCalibrated = fx.TimesCalibrated, FileDescription = fx.FileDescription
                };
            }
        }

        public bool IsOpen { get { return stream != null; } }
        public bool HasInstrumentMethod { get { return !string.IsNullOrEmpty(fx.InstrumentMethod); } }
        public bool HasMsData { get { return fx.Scans.Length > 0; } }

        public ProgrammedScanEvents ScanEvents
        {
            get { return new ProgrammedScanEvents(new[] { eventsByText.Values.OrderBy(e => e.ScanTypeIndex) }); }
        }

        // The numeric fields of the status log: label and position.
        public KeyValuePair<string, int>[] StatusLogPlottableData
        {
            get
            {
                if (fx.StatusLog.Length == 0) return new KeyValuePair<string, int>[0];
                var e = fx.StatusLog[0];
                var list = new List<KeyValuePair<string, int>>();
                double d;
                for (int i = 0; i < e.Labels.Length; i++)
                    if (double.TryParse(e.Values[i], NumberStyles.Float, CultureInfo.InvariantCulture, out d))
                        list.Add(new KeyValuePair<string, int>(e.Labels[i], i));
                return list.ToArray();
            }
        }

        // --- instruments --------------------------------------------------

        public void SelectInstrument(Device instrumentType, int instrumentIndex)
        {
            CheckOpen();
            int available = GetInstrumentCountOfType(instrumentType);
            if (instrumentIndex < 1 || instrumentIndex > available)
                throw new ArgumentException("The file has no instrument " + instrumentType + " " + instrumentIndex + ".");
            selectedDevice = instrumentType;
            selectedIndex = instrumentIndex;
            selection = new InstrumentSelection(instrumentIndex, instrumentType);
        }

        public InstrumentData GetInstrumentData()
        {
            CheckSelected();
            var i = MsSelected ? fx.Instrument : SelectedDevice.Instrument;
            return new InstrumentData
            {
                Name = i.Name, Model = i.Model, SerialNumber = i.SerialNumber, SoftwareVersion = i.SoftwareVersion,
                HardwareVersion = i.HardwareVersion, ChannelLabels = i.ChannelLabels, Units = (DataUnits)i.Units,
                Flags = i.Flags, AxisLabelX = i.AxisLabelX, AxisLabelY = i.AxisLabelY, IsValid = i.IsValid,
                HasAccurateMassPrecursors = i.HasAccurateMassPrecursors
            };
        }

        public int GetInstrumentCountOfType(Device type)
        {
            CheckOpen();
            if (type == Device.MS) return 1;
            return fx.Devices.Count(d => d.Device == (int)type);
        }

        public Device GetInstrumentType(int index)
        {
            CheckOpen();
            if (index == 0) return Device.MS;
            if (index < 0 || index > fx.Devices.Length) throw new ArgumentOutOfRangeException("index");
            return (Device)fx.Devices[index - 1].Device;
        }

        public string GetInstrumentMethod(int index)
        {
            CheckOpen();
            return index == 0 && HasInstrumentMethod ? fx.InstrumentMethod : null;
        }

        public string[] GetAllInstrumentNamesFromInstrumentMethod()
        {
            CheckOpen();
            if (!HasInstrumentMethod) return new string[0];
            return new[] { fx.Instrument.Name }.Concat(fx.Devices.Select(d => d.Instrument.Name)).ToArray();
        }

        // --- scans ---------------------------------------------------------

        public ScanEvent[] GetScanEvents(int firstScanNumber, int lastScanNumber)
        {
            int a = IndexOf(firstScanNumber), b = IndexOf(lastScanNumber);
            if (b < a) return new ScanEvent[0];
            var result = new ScanEvent[b - a + 1];
            Array.Copy(scanEvents, a, result, 0, result.Length);
            return result;
        }

        public ScanEvent GetScanEventForScanNumber(int scanNumber) { return scanEvents[IndexOf(scanNumber)]; }
        public string GetScanEventStringForScanNumber(int scanNumber) { return GetScanEventForScanNumber(scanNumber).ToString(); }

        public ScanFilter[] GetFilters()
        {
            CheckSelected();
            return eventsByText.Values.OrderBy(e => e.ScanTypeIndex).Select(e => new ScanFilter(e)).ToArray();
        }

        public ScanFilter GetFilterForScanNumber(int scanNumber) { return new ScanFilter(GetScanEventForScanNumber(scanNumber)); }

        public string[] GetAutoFilters()
        {
            CheckSelected();
            return eventsByText.Values.OrderBy(e => e.ScanTypeIndex).Select(e => e.ToString()).ToArray();
        }

        public ScanStatistics GetScanStatsForScanNumber(int scanNumber)
        {
            var s = ScanOf(scanNumber);
            var ints = s.Centroid ? s.Intensities : s.ProfileIntensities;
            var masses = s.Centroid ? s.Masses : s.ProfileMasses;
            int best = -1;
            for (int i = 0; i < ints.Length; i++)
                if (best < 0 || ints[i] > ints[best]) best = i;
            var e = scanEvents[IndexOf(scanNumber)];
            int position = 1;
            for (int i = IndexOf(scanNumber) - 1; i >= 0 && fx.Scans[i].Cycle == s.Cycle; i--) position++;
            return new ScanStatistics
            {
                ScanNumber = scanNumber, StartTime = s.Rt, IsCentroidScan = s.Centroid, LowMass = s.LowMass,
                HighMass = s.HighMass, BasePeakMass = best < 0 ? 0.0 : masses[best],
                BasePeakIntensity = best < 0 ? 0.0 : ints[best], TIC = ints.Sum(), CycleNumber = (int)s.Cycle,
                SegmentNumber = 1, ScanEventNumber = position, PacketCount = masses.Length,
                PacketType = s.Centroid ? (int)SpectrumPacketType.FtCentroid : (int)SpectrumPacketType.FtProfile,
                ScanType = e.ToString(), Frequency = 0.0, IsUniformTime = false, NumberOfChannels = 0
            };
        }

        public CentroidStream GetCentroidStream(int scanNumber, bool includeReferenceAndExceptionPeaks)
        {
            var s = ScanOf(scanNumber);
            var keep = Enumerable.Range(0, s.Masses.Length)
                .Where(i => includeReferenceAndExceptionPeaks ||
                            (s.Flags[i] & ((int)PeakOptions.Reference | (int)PeakOptions.Exception)) == 0)
                .ToArray();
            Func<double[], double[]> pick = a => keep.Select(i => a[i]).ToArray();
            var c = new CentroidStream
            {
                Masses = pick(s.Masses), Intensities = pick(s.Intensities), Charges = pick(s.Charges),
                Noises = pick(s.Noises), Baselines = pick(s.Baselines), Resolutions = pick(s.Resolutions),
                Flags = keep.Select(i => (PeakOptions)s.Flags[i]).ToArray(), Length = keep.Length, ScanNumber = scanNumber
            };
            c.RefreshBaseDetails();
            return c;
        }

        // The scan's own data: its centroids for a centroid scan, its profile
        // points for a profile scan; one segment over the scan's mass range.
        public SegmentedScan GetSegmentedScanFromScanNumber(int scanNumber, ScanStatistics stats)
        {
            var s = ScanOf(scanNumber);
            var seg = s.Centroid
                ? SegmentedScan.FromMassesAndIntensities((double[])s.Masses.Clone(), (double[])s.Intensities.Clone())
                : SegmentedScan.FromMassesAndIntensities((double[])s.ProfileMasses.Clone(), (double[])s.ProfileIntensities.Clone());
            seg.ScanNumber = scanNumber;
            seg.Ranges = new[] { new Range(s.LowMass, s.HighMass) };
            if (s.Centroid) seg.Flags = s.Flags.Select(f => (PeakOptions)f).ToArray();
            return seg;
        }

        public bool IsCentroidScanFromScanNumber(int scanNumber) { return ScanOf(scanNumber).Centroid; }
        public string GetScanType(int scanNumber) { return GetScanEventForScanNumber(scanNumber).ToString(); }

        public double RetentionTimeFromScanNumber(int scanNumber)
        {
            CheckSelected();
            if (!MsSelected)
            {
                var d = SelectedDevice;
                if (scanNumber < 1 || scanNumber > d.Times.Length) throw new ArgumentOutOfRangeException("scanNumber");
                return d.Times[scanNumber - 1];
            }
            return ScanOf(scanNumber).Rt;
        }

        public int ScanNumberFromRetentionTime(double time)
        {
            CheckSelected();
            var device = MsSelected ? null : SelectedDevice;
            int count = device == null ? fx.Scans.Length : device.Times.Length;
            if (count == 0) throw new InvalidOperationException("The selected instrument has no scans.");
            Func<int, double> at = i => device == null ? fx.Scans[i].Rt : device.Times[i];
            int best = 0;
            for (int i = 1; i < count; i++)
                if (Math.Abs(at(i) - time) < Math.Abs(at(best) - time)) best = i;
            return MsSelected ? (int)fx.Scans[best].Number : best + 1;
        }

        // --- chromatograms -------------------------------------------------

        public ChromatogramData GetChromatogramData(IList<ChromatogramTraceSettings> settings, int startScan, int endScan)
        {
            return GetChromatogramData(settings, startScan, endScan, null);
        }

        // One trace per setting, each a sum over the chosen scans (-1 for
        // start or end: the first or last scan): TIC, base peak, or the
        // intensities inside the mass ranges (widened by the tolerance);
        // analog traces give the values of the first analog device.
        public ChromatogramData GetChromatogramData(IList<ChromatogramTraceSettings> settings, int startScan, int endScan,
                                                    MassOptions toleranceOptions)
        {
            CheckSelected();
            if (settings == null) throw new ArgumentNullException("settings");
            var positions = new List<double[]>();
            var scans = new List<int[]>();
            var intensities = new List<double[]>();
            foreach (var t in settings)
            {
                var times = new List<double>();
                var numbers = new List<int>();
                var values = new List<double>();
                int trace = (int)t.Trace;
                if (trace >= (int)TraceType.Analog1 && trace <= (int)TraceType.Analog8)
                {
                    var device = MsSelected ? fx.Devices.FirstOrDefault(d => d.Device == (int)Device.Analog) : SelectedDevice;
                    if (device != null && trace == (int)TraceType.Analog1)
                        for (int i = 0; i < device.Times.Length; i++)
                        {
                            times.Add(device.Times[i]);
                            numbers.Add(i + 1);
                            values.Add(device.Values[i]);
                        }
                }
                else if (MsSelected && fx.Scans.Length > 0)
                {
                    int first = (int)fx.Scans[0].Number, last = (int)fx.Scans[fx.Scans.Length - 1].Number;
                    int a = startScan < 0 ? first : Math.Max(first, startScan);
                    int b = endScan < 0 ? last : Math.Min(last, endScan);
                    var ranges = new List<Range>();
                    foreach (var r in t.MassRanges)
                        if (r != null) ranges.Add(toleranceOptions == null ? new Range(r) : new Range(r, toleranceOptions));
                    for (int n = a; n <= b; n++)
                    {
                        var e = scanEvents[n - first];
                        if (!ScanSelection.Matches(t.Filter, e)) continue;
                        var s = fx.Scans[n - first];
                        var m = s.Centroid ? s.Masses : s.ProfileMasses;
                        var v = s.Centroid ? s.Intensities : s.ProfileIntensities;
                        double value = 0.0;
                        for (int i = 0; i < m.Length; i++)
                        {
                            bool inside = t.Trace == TraceType.TIC || t.Trace == TraceType.BasePeak || ranges.Any(r => r.Includes(m[i]));
                            if (!inside) continue;
                            value = t.Trace == TraceType.BasePeak ? Math.Max(value, v[i]) : value + v[i];
                        }
                        times.Add(s.Rt + t.DelayInMin);
                        numbers.Add(n);
                        values.Add(value);
                    }
                }
                positions.Add(times.ToArray());
                scans.Add(numbers.ToArray());
                intensities.Add(values.ToArray());
            }
            return new ChromatogramData
            {
                PositionsArray = positions.ToArray(), ScanNumbersArray = scans.ToArray(), IntensitiesArray = intensities.ToArray()
            };
        }

        // --- logs ----------------------------------------------------------

        private static HeaderItem[] Header(string[] labels)
        {
            return labels.Select(l => new HeaderItem(l, GenericDataTypes.CHAR_STRING, 0, false)).ToArray();
        }

        public string[][] GetSegmentEventTable()
        {
            CheckSelected();
            return new[] { eventsByText.Values.OrderBy(e => e.ScanTypeIndex).Select(e => e.ToString()).ToArray() };
        }

        public int GetStatusLogEntriesCount() { CheckOpen(); return fx.StatusLog.Length; }

        // The last entry at or before the time (the first entry for a time
        // before all of them); an empty entry when the log is empty.
        public LogEntry GetStatusLogForRetentionTime(double retentionTime)
        {
            CheckOpen();
            if (fx.StatusLog.Length == 0) return new LogEntry(new string[0], new string[0]);
            var e = fx.StatusLog[0];
            foreach (var x in fx.StatusLog)
                if (x.Rt <= retentionTime) e = x;
            return new LogEntry(e.Labels, e.Values);
        }

        public HeaderItem[] GetStatusLogHeaderInformation()
        {
            CheckOpen();
            return fx.StatusLog.Length == 0 ? new HeaderItem[0] : Header(fx.StatusLog[0].Labels);
        }

        public StatusLogValues GetStatusLogValues(int statusLogIndex, bool ifFormatted)
        {
            CheckOpen();
            if (statusLogIndex < 0 || statusLogIndex >= fx.StatusLog.Length) throw new ArgumentOutOfRangeException("statusLogIndex");
            var e = fx.StatusLog[statusLogIndex];
            return new StatusLogValues { RetentionTime = e.Rt, Values = e.Values };
        }

        public HeaderItem[] GetTrailerExtraHeaderInformation()
        {
            CheckSelected();
            return fx.Scans.Length == 0 ? new HeaderItem[0] : Header(fx.Scans[0].TrailerLabels);
        }

        public LogEntry GetTrailerExtraInformation(int scanNumber)
        {
            var s = ScanOf(scanNumber);
            return new LogEntry(s.TrailerLabels, s.TrailerValues);
        }

        public string[] GetTrailerExtraValues(int scanNumber, bool ifFormatted)
        {
            return (string[])ScanOf(scanNumber).TrailerValues.Clone();
        }

        private FixtureLog Tune(int index)
        {
            CheckOpen();
            if (index < 0 || index >= fx.TuneData.Length) throw new ArgumentOutOfRangeException("tuneDataIndex");
            return fx.TuneData[index];
        }

        public LogEntry GetTuneData(int tuneDataIndex) { var t = Tune(tuneDataIndex); return new LogEntry(t.Labels, t.Values); }
        public int GetTuneDataCount() { CheckOpen(); return fx.TuneData.Length; }
        public HeaderItem[] GetTuneDataHeaderInformation() { CheckOpen(); return fx.TuneData.Length == 0 ? new HeaderItem[0] : Header(fx.TuneData[0].Labels); }

        public TuneDataValues GetTuneDataValues(int tuneDataIndex, bool ifFormatted)
        {
            var t = Tune(tuneDataIndex);
            return new TuneDataValues { ID = tuneDataIndex, Values = t.Values };
        }

        // The MSn scans that follow a master scan up to the next scan of its
        // MS order or lower.
        public ScanDependents GetScanDependents(int scanNumber, int filterPrecisionDecimals)
        {
            int i = IndexOf(scanNumber);
            var master = fx.Scans[i];
            var details = new List<ScanDependentDetails>();
            for (int k = i + 1; k < fx.Scans.Length && fx.Scans[k].MsOrder > master.MsOrder; k++)
            {
                var s = fx.Scans[k];
                details.Add(new ScanDependentDetails
                {
                    ScanIndex = (int)s.Number, FilterString = s.Filter,
                    PrecursorMassArray = s.Reactions.Select(r => Math.Round(r.PrecursorMass, Math.Max(0, filterPrecisionDecimals))).ToArray(),
                    IsolationWidthArray = s.Reactions.Select(r => r.IsolationWidth).ToArray()
                });
            }
            return new ScanDependents { RawFileInstrumentType = RawFileClassification.StandardRaw, ScanDependentDetailArray = details };
        }

        public ErrorLogEntry GetErrorLogItem(int index)
        {
            CheckOpen();
            if (index < 0 || index >= fx.ErrorMessages.Length) return null;
            return new ErrorLogEntry { RetentionTime = fx.ErrorTimes[index], Message = fx.ErrorMessages[index] };
        }

        // A finished file does not change.
        public bool RefreshViewOfFile() { CheckOpen(); return true; }

        public void Dispose()
        {
            if (stream != null)
            {
                stream.Dispose();
                stream = null;
            }
        }

        public override string ToString() { return "RawFileAccessor(" + fileName + ")"; }
    }
}
