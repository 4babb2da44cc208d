// The header of one scan and its data streams: centroids (label peaks),
// segmented data (profile or centroid points by mass-range segment) and the
// plain masses-and-intensities form.
using System;
using System.Collections.Generic;
using System.Linq;

namespace ThermoFisher.CommonCore.Data.Business
{
    public class ScanStatistics : ICloneable
    {
        public int ScanNumber { get; set; }
        public double StartTime { get; set; }
        public bool IsCentroidScan { get; set; }
        public double LowMass { get; set; }
        public double HighMass { get; set; }
        public double BasePeakMass { get; set; }
        public double BasePeakIntensity { get; set; }
        public double TIC { get; set; }
        public int CycleNumber { get; set; }
        public int SegmentNumber { get; set; }
        public int ScanEventNumber { get; set; }
        public int PacketCount { get; set; }
        public int PacketType { get; set; }
        public SpectrumPacketType SpectrumPacketType
        {
            get { return Enum.IsDefined(typeof(SpectrumPacketType), PacketType) ? (SpectrumPacketType)PacketType : SpectrumPacketType.InvalidPacket; }
        }
        public string ScanType { get; set; }
        public double Frequency { get; set; }
        public bool IsUniformTime { get; set; }
        public int NumberOfChannels { get; set; }
        public double WavelengthStep { get; set; }
        public double AbsorbanceUnitScale { get; set; }
        public double ShortWavelength { get; set; }
        public double LongWavelength { get; set; }

        public ScanStatistics() { ScanType = ""; PacketType = -1; }

        public object Clone() { return MemberwiseClone(); }

        // The statistics hold no shared parts, so a deep copy is a plain copy.
        public ScanStatistics DeepClone() { return (ScanStatistics)MemberwiseClone(); }

        public void CopyTo(ScanStatistics stats, bool deep)
        {
            if (stats == null) throw new ArgumentNullException("stats");
            foreach (var p in typeof(ScanStatistics).GetProperties())
                if (p.CanWrite) p.SetValue(stats, p.GetValue(this, null), null);
        }

        public override string ToString()
        {
            return TextForm.Record("ScanStatistics", "ScanNumber", ScanNumber, "ScanType", ScanType,
                                   "Centroid", IsCentroidScan, "SegmentNumber", SegmentNumber,
                                   "ScanEventNumber", ScanEventNumber, "PacketCount", PacketCount, "StartTime", StartTime,
                                   "TIC", TIC, "BasePeakMass", BasePeakMass, "BasePeakIntensity", BasePeakIntensity,
                                   "LowMass", LowMass, "HighMass", HighMass, "SpectrumPacketType", SpectrumPacketType,
                                   "PacketType", PacketType, "CycleNumber", CycleNumber);
        }
    }

    public class LabelPeak
    {
        public double Mass { get; set; }
        public double Intensity { get; set; }
        public double Resolution { get; set; }
        public double Baseline { get; set; }
        public double Noise { get; set; }
        public double Charge { get; set; }
        public double SignalToNoise { get; set; }
        public PeakOptions Flag { get; set; }
    }

    internal static class Sums
    {
        // Each range widened by the tolerance (when given) at its ends.
        public static List<Range> Widen(IEnumerable<Range> ranges, MassOptions options)
        {
            var list = new List<Range>();
            if (ranges == null) return list;
            foreach (var r in ranges)
                if (r != null) list.Add(options == null ? new Range(r) : new Range(r, options));
            return list;
        }

        public static List<Range> Widen(IEnumerable<Range> ranges, double tolerance)
        {
            var list = new List<Range>();
            if (ranges == null) return list;
            foreach (var r in ranges)
                if (r != null) list.Add(new Range(r, tolerance));
            return list;
        }

        public static bool Inside(List<Range> ranges, double mass)
        {
            foreach (var r in ranges)
                if (r.Includes(mass)) return true;
            return false;
        }

        public static double[] Arr(IList<double> v) { return v == null ? null : v.ToArray(); }

        // Peak flags from any list of flags or of their integer values.
        public static PeakOptions[] PeakFlags(System.Collections.IList v)
        {
            if (v == null) return null;
            var flags = new PeakOptions[v.Count];
            for (int i = 0; i < flags.Length; i++) flags[i] = (PeakOptions)Convert.ToInt32(v[i]);
            return flags;
        }
    }

    public class CentroidStream : ICloneable
    {
        private double[] masses = new double[0], intensities = new double[0], charges = new double[0];
        private double[] noises = new double[0], baselines = new double[0], resolutions = new double[0];
        private PeakOptions[] flags = new PeakOptions[0];
        private double[] coefficients = new double[0];

        public IList<double> Masses { get { return masses; } set { masses = Sums.Arr(value); } }
        public IList<double> Intensities { get { return intensities; } set { intensities = Sums.Arr(value); } }
        public IList<double> Charges { get { return charges; } set { charges = Sums.Arr(value); } }
        public IList<double> Noises { get { return noises; } set { noises = Sums.Arr(value); } }
        public IList<double> Baselines { get { return baselines; } set { baselines = Sums.Arr(value); } }
        public IList<double> Resolutions { get { return resolutions; } set { resolutions = Sums.Arr(value); } }
        public System.Collections.IList Flags { get { return flags; } set { flags = Sums.PeakFlags(value); } }
        public IList<double> Coefficients { get { return coefficients; } set { coefficients = Sums.Arr(value); } }
        public int CoefficientsCount { get; set; }
        public int Length { get; set; }
        public int ScanNumber { get; set; }
        public double BasePeakMass { get; private set; }
        public double BasePeakIntensity { get; private set; }
        public double BasePeakNoise { get; private set; }
        public double BasePeakResolution { get; private set; }

        // The largest intensity within the ranges.
        public double BaseIntensity(IList<Range> ranges, MassOptions toleranceOptions)
        {
            var w = Sums.Widen(ranges, toleranceOptions);
            double best = 0.0;
            for (int i = 0; i < Count; i++)
                if (Sums.Inside(w, masses[i])) best = Math.Max(best, intensities[i]);
            return best;
        }

        public double SumIntensities(IList<Range> ranges, MassOptions toleranceOptions)
        {
            var w = Sums.Widen(ranges, toleranceOptions);
            double sum = 0.0;
            for (int i = 0; i < Count; i++)
                if (Sums.Inside(w, masses[i])) sum += intensities[i];
            return sum;
        }

        public double SumMasses(IList<Range> ranges, double tolerance)
        {
            var w = Sums.Widen(ranges, tolerance);
            double sum = 0.0;
            for (int i = 0; i < Count; i++)
                if (Sums.Inside(w, masses[i])) sum += masses[i];
            return sum;
        }

        private int Count { get { return masses == null || intensities == null ? 0 : Math.Min(masses.Length, intensities.Length); } }

        private static double At(double[] a, int i) { return a != null && i < a.Length ? a[i] : 0.0; }

        public void Clear()
        {
            masses = new double[0]; intensities = new double[0]; charges = new double[0];
            noises = new double[0]; baselines = new double[0]; resolutions = new double[0];
            flags = new PeakOptions[0]; coefficients = new double[0];
            CoefficientsCount = 0; Length = 0;
            RefreshBaseDetails();
        }

        public object Clone() { return DeepClone(); }

        public CentroidStream DeepClone()
        {
            var c = (CentroidStream)MemberwiseClone();
            c.masses = Copy(masses); c.intensities = Copy(intensities); c.charges = Copy(charges);
            c.noises = Copy(noises); c.baselines = Copy(baselines); c.resolutions = Copy(resolutions);
            c.coefficients = Copy(coefficients);
            c.flags = flags == null ? null : (PeakOptions[])flags.Clone();
            return c;
        }

        private static double[] Copy(double[] a) { return a == null ? null : (double[])a.Clone(); }

        public LabelPeak[] GetCentroids() { return GetLabelPeaks(); }

        public LabelPeak GetLabelPeak(int index)
        {
            if (index < 0 || index >= Count) throw new ArgumentOutOfRangeException("index");
            double noise = At(noises, index);
            return new LabelPeak
            {
                Mass = masses[index], Intensity = intensities[index], Resolution = At(resolutions, index),
                Baseline = At(baselines, index), Noise = noise, Charge = At(charges, index),
                SignalToNoise = noise > 0 ? intensities[index] / noise : 0.0,
                Flag = flags != null && index < flags.Length ? flags[index] : PeakOptions.none
            };
        }

        public LabelPeak[] GetLabelPeaks()
        {
            var peaks = new LabelPeak[Count];
            for (int i = 0; i < peaks.Length; i++) peaks[i] = GetLabelPeak(i);
            return peaks;
        }

        // Replaces the data by the given peaks; a null entry counts as a zero peak.
        public bool SetLabelPeaks(IList<LabelPeak> labelPeaks)
        {
            if (labelPeaks == null || labelPeaks.Count == 0) return false;
            int n = labelPeaks.Count;
            masses = new double[n]; intensities = new double[n]; charges = new double[n];
            noises = new double[n]; baselines = new double[n]; resolutions = new double[n];
            flags = new PeakOptions[n];
            for (int i = 0; i < n; i++)
            {
                var p = labelPeaks[i];
                if (p == null) continue;
                masses[i] = p.Mass; intensities[i] = p.Intensity; charges[i] = p.Charge;
                noises[i] = p.Noise; baselines[i] = p.Baseline; resolutions[i] = p.Resolution; flags[i] = p.Flag;
            }
            Length = n;
            RefreshBaseDetails();
            return true;
        }

        public void RefreshBaseDetails()
        {
            BasePeakMass = BasePeakIntensity = BasePeakNoise = BasePeakResolution = 0.0;
            int best = -1;
            for (int i = 0; i < Count; i++)
                if (best < 0 || intensities[i] > intensities[best]) best = i;
            if (best < 0) return;
            BasePeakMass = masses[best];
            BasePeakIntensity = intensities[best];
            BasePeakNoise = At(noises, best);
            BasePeakResolution = At(resolutions, best);
        }

        public Scan ToScan(ScanStatistics stats)
        {
            if (stats == null) throw new ArgumentNullException("stats");
            var scan = new Scan();
            scan.SegmentedScan = ToSegmentedScan();
            scan.CentroidScan = DeepClone();
            scan.ScanStatistics = stats.DeepClone();
            scan.ScanType = stats.ScanType;
            return scan;
        }

        public SegmentedScan ToSegmentedScan()
        {
            var s = SegmentedScan.FromMassesAndIntensities(Copy(masses) ?? new double[0], Copy(intensities) ?? new double[0]);
            s.ScanNumber = ScanNumber;
            if (flags != null && flags.Length == s.PositionCount) s.Flags = (PeakOptions[])flags.Clone();
            return s;
        }

        public SimpleScan ToSimpleScan() { return new SimpleScan(Copy(masses), Copy(intensities)); }

        public bool TryValidate()
        {
            if (masses == null || intensities == null) return false;
            int n = masses.Length;
            foreach (var a in new[] { intensities, charges, noises, baselines, resolutions })
                if (a != null && a.Length != 0 && a.Length != n) return false;
            if (flags != null && flags.Length != 0 && flags.Length != n) return false;
            return Length == n || Length == 0;
        }

        public void Validate()
        {
            if (!TryValidate()) throw new ArgumentException("The centroid stream's arrays are missing or differ in length.");
        }
    }

    public class SegmentedScan : ICloneable
    {
        private double[] positions = new double[0], intensities = new double[0];
        private PeakOptions[] flags = new PeakOptions[0];
        private int[] segmentSizes = new int[0];
        private Range[] ranges = new Range[0];

        public IList<double> Positions { get { return positions; } set { positions = Sums.Arr(value); } }
        public IList<double> Intensities { get { return intensities; } set { intensities = Sums.Arr(value); } }
        public System.Collections.IList Flags { get { return flags; } set { flags = Sums.PeakFlags(value); } }
        public IList<int> SegmentSizes { get { return segmentSizes; } set { segmentSizes = value == null ? null : value.ToArray(); } }
        public IList<int> SegmentLengths { get { return segmentSizes; } }
        public int SegmentCount { get; set; }
        public int PositionCount { get; set; }
        public int ScanNumber { get; set; }
        public IList<Range> Ranges { get { return ranges; } set { ranges = value == null ? null : value.ToArray(); } }
        public IList<Range> MassRanges { get { return ranges; } }

        // One segment over the given arrays, which the scan keeps (no copy).
        public static SegmentedScan FromMassesAndIntensities(double[] masses, double[] intensities)
        {
            if (masses == null || intensities == null) throw new ArgumentNullException(masses == null ? "masses" : "intensities");
            if (masses.Length != intensities.Length)
                throw new ArgumentException("The masses and intensities differ in length.");
            var s = new SegmentedScan();
            s.positions = masses;
            s.intensities = intensities;
            s.flags = new PeakOptions[masses.Length];
            s.segmentSizes = new[] { masses.Length };
            s.SegmentCount = 1;
            s.PositionCount = masses.Length;
            s.ranges = new[] { masses.Length == 0 ? new Range(0, 0) : new Range(masses.Min(), masses.Max()) };
            return s;
        }

        private int Count { get { return positions == null || intensities == null ? 0 : Math.Min(positions.Length, intensities.Length); } }

        public double BaseIntensity(IList<Range> ranges, MassOptions toleranceOptions) { return Base(Sums.Widen(ranges, toleranceOptions)); }

        public double BaseIntensity(IList<Range> ranges, double tolerance) { return Base(Sums.Widen(ranges, tolerance)); }

        public double SumIntensities(IList<Range> ranges, MassOptions toleranceOptions) { return Sum(Sums.Widen(ranges, toleranceOptions)); }

        public double SumIntensities(IList<Range> ranges, double tolerance) { return Sum(Sums.Widen(ranges, tolerance)); }

        private double Base(List<Range> w)
        {
            double best = 0.0;
            for (int i = 0; i < Count; i++)
                if (Sums.Inside(w, positions[i])) best = Math.Max(best, intensities[i]);
            return best;
        }

        private double Sum(List<Range> w)
        {
            double sum = 0.0;
            for (int i = 0; i < Count; i++)
                if (Sums.Inside(w, positions[i])) sum += intensities[i];
            return sum;
        }

        public object Clone() { return DeepClone(); }

        public SegmentedScan DeepClone()
        {
            var c = (SegmentedScan)MemberwiseClone();
            c.positions = positions == null ? null : (double[])positions.Clone();
            c.intensities = intensities == null ? null : (double[])intensities.Clone();
            c.flags = flags == null ? null : (PeakOptions[])flags.Clone();
            c.segmentSizes = segmentSizes == null ? null : (int[])segmentSizes.Clone();
            c.ranges = ranges == null ? null : ranges.Select(r => r == null ? null : new Range(r)).ToArray();
            return c;
        }

        public int IndexOfSegmentStart(int segment)
        {
            if (segmentSizes == null || segment < 0 || segment > segmentSizes.Length)
                throw new ArgumentOutOfRangeException("segment");
            int start = 0;
            for (int i = 0; i < segment; i++) start += segmentSizes[i];
            return start;
        }

        public SimpleScan ToSimpleScan()
        {
            return new SimpleScan(positions == null ? null : (double[])positions.Clone(),
                                  intensities == null ? null : (double[])intensities.Clone());
        }

        public bool TryValidate()
        {
            if (positions == null || intensities == null || positions.Length != intensities.Length) return false;
            if (PositionCount != positions.Length) return false;
            if (segmentSizes != null && segmentSizes.Length > 0 && segmentSizes.Sum() != positions.Length) return false;
            return true;
        }

        public void Validate()
        {
            if (!TryValidate()) throw new ArgumentException("The segmented scan's arrays are missing or inconsistent.");
        }

        public override string ToString()
        {
            return TextForm.Record("SegmentedScan", "SegmentCount", SegmentCount, "ScanNumber", ScanNumber);
        }
    }

    public class SimpleScan
    {
        public IList<double> Masses { get; private set; }
        public IList<double> Intensities { get; private set; }

        public SimpleScan() : this(new double[0], new double[0]) { }

        public SimpleScan(double[] masses, double[] intensities)
        {
            Masses = masses ?? new double[0];
            Intensities = intensities ?? new double[0];
        }
    }
}
