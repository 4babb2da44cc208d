// The composite scan (segmented data, optional centroids, statistics) that
// averaging, slicing and centroiding work on; a cached scan reader; FT
// noise tables and mass-to-frequency calibration.
using System;
using System.Collections.Generic;
using System.Linq;
using ThermoFisher.CommonCore.Data.Interfaces;

namespace ThermoFisher.CommonCore.Data.Business
{
    public class NoiseAndBaseline
    {
        public double Mass { get; set; }
        public double Noise { get; set; }
        public double Baseline { get; set; }
    }

    // Mass calibration of an FT scan: mass = C1 / f + C2 / f^2 + C3 / f^4 for
    // a frequency f; sample n lies at BaseFrequency + n x DeltaFrequency.
    public class MassToFrequencyConverter
    {
        public double Coefficient1 { get; set; }
        public double Coefficient2 { get; set; }
        public double Coefficient3 { get; set; }
        public double BaseFrequency { get; set; }
        public double DeltaFrequency { get; set; }
        public double HighestMass { get; set; }
        public Range SegmentRange { get; set; }

        public MassToFrequencyConverter() { SegmentRange = new Range(); }

        private double MassAt(double f)
        {
            return Coefficient1 / f + Coefficient2 / (f * f) + Coefficient3 / (f * f * f * f);
        }

        public double ConvertFrequenceToMass(int sample)
        {
            double f = BaseFrequency + sample * DeltaFrequency;
            return f == 0.0 ? 0.0 : MassAt(f);
        }

        // Newton's method on the calibration, from the first-order guess.
        public double ConvertMassToFrequency(double mass)
        {
            if (mass <= 0.0 || Coefficient1 == 0.0) return 0.0;
            double f = Coefficient1 / mass;
            for (int i = 0; i < 50; i++)
            {
                double g = MassAt(f) - mass;
                double d = -Coefficient1 / (f * f) - 2 * Coefficient2 / (f * f * f) - 4 * Coefficient3 / (f * f * f * f * f);
                if (d == 0.0) break;
                double step = g / d;
                f -= step;
                if (Math.Abs(step) <= 1e-12 * Math.Abs(f)) break;
            }
            return f;
        }
    }

    public class Scan
    {
        private readonly MassToFrequencyConverter converter;
        private readonly NoiseAndBaseline[] noiseTable;

        public SegmentedScan SegmentedScan { get; set; }
        public SegmentedScan SegmentedScanAccess { get { return SegmentedScan; } }
        public CentroidStream CentroidScan { get; set; }
        public CentroidStream CentroidStreamAccess { get { return CentroidScan; } }
        public bool HasCentroidStream { get { return CentroidScan != null && CentroidScan.Masses != null && CentroidScan.Masses.Count > 0; } }
        public ScanStatistics ScanStatistics { get; set; }
        public ScanStatistics ScanStatisticsAccess { get { return ScanStatistics; } }
        public bool PreferCentroids { get; set; }

        private bool UseCentroids { get { return PreferCentroids && HasCentroidStream; } }

        public IList<double> PreferredMasses { get { return UseCentroids ? CentroidScan.Masses.ToArray() : SegmentedScan.Positions.ToArray(); } }
        public IList<double> PreferredIntensities { get { return UseCentroids ? CentroidScan.Intensities.ToArray() : SegmentedScan.Intensities.ToArray(); } }
        public IList<double> PreferredNoises { get { return UseCentroids ? CentroidScan.Noises.ToArray() : new double[0]; } }
        public IList<double> PreferredBaselines { get { return UseCentroids ? CentroidScan.Baselines.ToArray() : new double[0]; } }
        public IList<double> PreferredResolutions { get { return UseCentroids ? CentroidScan.Resolutions : new double[0]; } }
        public IList<int> PreferredFlags
        {
            get
            {
                var flags = UseCentroids ? CentroidScan.Flags : SegmentedScan.Flags;
                return flags == null ? new int[0] : flags.Cast<object>().Select(f => Convert.ToInt32(f)).ToArray();
            }
        }

        private int PreferredBase()
        {
            var ints = UseCentroids ? CentroidScan.Intensities : SegmentedScan.Intensities;
            int best = -1;
            for (int i = 0; ints != null && i < ints.Count; i++)
                if (best < 0 || ints[i] > ints[best]) best = i;
            return best;
        }

        public double PreferredBasePeakMass { get { int b = PreferredBase(); return b < 0 ? 0.0 : PreferredMasses[b]; } }
        public double PreferredBasePeakIntensity { get { int b = PreferredBase(); return b < 0 ? 0.0 : PreferredIntensities[b]; } }
        public double PreferredBasePeakNoise { get { int b = PreferredBase(); return b < 0 || !UseCentroids ? 0.0 : CentroidScan.Noises[b]; } }
        public double PreferredBasePeakResolution { get { int b = PreferredBase(); return b < 0 || !UseCentroids ? 0.0 : CentroidScan.Resolutions[b]; } }

        public int ScansCombined { get; set; }
        public string ScanType { get; set; }
        public double MassResolution { get; set; }
        public bool IsUserTolerance { get; set; }
        public ToleranceMode ToleranceUnit { get; set; }
        public bool AlwaysMergeSegments { get; set; }
        public bool HasNoiseTable { get { return noiseTable != null; } }
        public object SubtractionPointer { get; set; }
        public object ScanAdder { get; set; }

        public Scan()
        {
            SegmentedScan = new SegmentedScan();
            CentroidScan = new CentroidStream();
            ScanStatistics = new ScanStatistics();
            ScanType = "";
            MassResolution = 0.5;
            ToleranceUnit = ToleranceMode.Amu;
        }

        // An FT scan with its calibration and, when given, its noise table.
        public Scan(MassToFrequencyConverter converter, IList<NoiseAndBaseline> noiseData) : this()
        {
            this.converter = converter;
            noiseTable = noiseData == null ? null : noiseData.ToArray();
        }

        private static List<NoiseAndBaseline> Noises(CentroidStream c)
        {
            var list = new List<NoiseAndBaseline>();
            if (c == null || c.Masses == null) return list;
            for (int i = 0; i < c.Masses.Count; i++)
                list.Add(new NoiseAndBaseline
                {
                    Mass = c.Masses[i],
                    Noise = c.Noises != null && i < c.Noises.Count ? c.Noises[i] : 0.0,
                    Baseline = c.Baselines != null && i < c.Baselines.Count ? c.Baselines[i] : 0.0
                });
            return list;
        }

        // The scan of a file with its centroid stream (reference and
        // exception peaks included); none for a scan the file lacks.
        public static Scan FromFile(IRawDataPlus rawFile, int scanNumber)
        {
            if (rawFile == null) throw new ArgumentNullException("rawFile");
            var header = rawFile.RunHeader;
            if (scanNumber < header.FirstSpectrum || scanNumber > header.LastSpectrum) return null;
            var stats = rawFile.GetScanStatsForScanNumber(scanNumber);
            var scan = new Scan
            {
                ScanStatistics = stats,
                SegmentedScan = rawFile.GetSegmentedScanFromScanNumber(scanNumber, stats),
                CentroidScan = rawFile.GetCentroidStream(scanNumber, true),
                ScanType = stats.ScanType,
                MassResolution = header.MassResolution
            };
            return scan;
        }

        public static Scan AtTime(IRawDataPlus rawFile, double time)
        {
            if (rawFile == null) throw new ArgumentNullException("rawFile");
            return FromFile(rawFile, rawFile.ScanNumberFromRetentionTime(time));
        }

        // The local maxima of the profile, one centroid each.
        public static Scan ToCentroid(Scan currentScan)
        {
            if (currentScan == null) return null;
            var s = currentScan.SegmentedScan;
            var pos = s.Positions.ToArray();
            var ints = s.Intensities.ToArray();
            var masses = new List<double>();
            var heights = new List<double>();
            if (currentScan.ScanStatistics.IsCentroidScan)
            {
                masses.AddRange(pos);
                heights.AddRange(ints);
            }
            else
            {
                for (int i = 0; i < ints.Length; i++)
                {
                    double left = i > 0 ? ints[i - 1] : 0.0, right = i + 1 < ints.Length ? ints[i + 1] : 0.0;
                    if (ints[i] > 0 && ints[i] >= left && ints[i] > right)
                    {
                        masses.Add(pos[i]);
                        heights.Add(ints[i]);
                    }
                }
            }
            var result = currentScan.DeepClone();
            result.SegmentedScan = SegmentedScan.FromMassesAndIntensities(masses.ToArray(), heights.ToArray());
            result.SegmentedScan.ScanNumber = s.ScanNumber;
            var c = new CentroidStream { Masses = masses.ToArray(), Intensities = heights.ToArray(), Length = masses.Count, ScanNumber = s.ScanNumber };
            c.Charges = new double[masses.Count];
            c.RefreshBaseDetails();
            result.CentroidScan = c;
            result.ScanStatistics.IsCentroidScan = true;
            return result;
        }

        // Scans combine when both are centroid or both profile data, and,
        // unless segments are always merged, their scanned ranges agree to
        // within 10 % of the span.
        public static bool CanMergeScan(bool identicalFlag, Scan currentScan, Scan toMerge)
        {
            if (currentScan == null || toMerge == null) return false;
            var a = currentScan.ScanStatistics;
            var b = toMerge.ScanStatistics;
            if (a.IsCentroidScan != b.IsCentroidScan) return false;
            if (currentScan.AlwaysMergeSegments) return true;
            double span = Math.Max(a.HighMass - a.LowMass, b.HighMass - b.LowMass);
            if (span <= 0) return true;
            return Math.Abs(a.LowMass - b.LowMass) <= 0.1 * span && Math.Abs(a.HighMass - b.HighMass) <= 0.1 * span;
        }

        public static CachedScanProvider CreateScanReader(int cacheSize) { return new CachedScanProvider(cacheSize); }

        public Scan DeepClone()
        {
            var c = new Scan(converter, noiseTable == null ? null : noiseTable.Select(n => new NoiseAndBaseline { Mass = n.Mass, Noise = n.Noise, Baseline = n.Baseline }).ToArray());
            c.SegmentedScan = SegmentedScan == null ? null : SegmentedScan.DeepClone();
            c.CentroidScan = CentroidScan == null ? null : CentroidScan.DeepClone();
            c.ScanStatistics = ScanStatistics == null ? null : ScanStatistics.DeepClone();
            c.PreferCentroids = PreferCentroids;
            c.ScansCombined = ScansCombined;
            c.ScanType = ScanType;
            c.MassResolution = MassResolution;
            c.IsUserTolerance = IsUserTolerance;
            c.ToleranceUnit = ToleranceUnit;
            c.AlwaysMergeSegments = AlwaysMergeSegments;
            c.SubtractionPointer = SubtractionPointer;
            c.ScanAdder = ScanAdder;
            return c;
        }

        public double[] GenerateFrequencyTable()
        {
            if (converter == null) return new double[0];
            return SegmentedScan.Positions.Select(m => converter.ConvertMassToFrequency(m)).ToArray();
        }

        public NoiseAndBaseline[] GenerateNoiseTable()
        {
            if (noiseTable != null) return noiseTable;
            var stats = ScanStatistics;
            bool ft = stats != null && (stats.PacketType == (int)SpectrumPacketType.FtCentroid ||
                                        stats.PacketType == (int)SpectrumPacketType.FtProfile);
            return ft ? Noises(CentroidScan).ToArray() : new NoiseAndBaseline[0];
        }

        public Scan Slice(IList<Range> massRanges, bool trimMassRange, bool expandProfiles)
        {
            var ranges = massRanges == null ? new List<Range>() : massRanges.Where(r => r != null).ToList();
            var result = DeepClone();
            var s = SegmentedScan;
            var pos = s.Positions.ToArray();
            var ints = s.Intensities.ToArray();
            var keep = new bool[pos.Length];
            for (int i = 0; i < pos.Length; i++) keep[i] = ranges.Any(r => r.Includes(pos[i]));
            if (expandProfiles && !ScanStatistics.IsCentroidScan)
            {
                var grown = (bool[])keep.Clone();
                for (int i = 0; i < keep.Length; i++)
                    if (keep[i] && ((i > 0 && !keep[i - 1]) || (i + 1 < keep.Length && !keep[i + 1])))
                        for (int k = Math.Max(0, i - 10); k <= Math.Min(keep.Length - 1, i + 10); k++) grown[k] = true;
                keep = grown;
            }
            var idx = Enumerable.Range(0, pos.Length).Where(i => keep[i]).ToArray();
            result.SegmentedScan = SegmentedScan.FromMassesAndIntensities(idx.Select(i => pos[i]).ToArray(), idx.Select(i => ints[i]).ToArray());
            result.SegmentedScan.ScanNumber = s.ScanNumber;
            if (HasCentroidStream)
            {
                var c = CentroidScan;
                var ci = Enumerable.Range(0, c.Masses.Count).Where(i => ranges.Any(r => r.Includes(c.Masses[i]))).ToArray();
                Func<IList<double>, double[]> pick = a => a == null || a.Count != c.Masses.Count ? new double[0] : ci.Select(i => a[i]).ToArray();
                var nc = new CentroidStream
                {
                    Masses = pick(c.Masses), Intensities = pick(c.Intensities), Charges = pick(c.Charges),
                    Noises = pick(c.Noises), Baselines = pick(c.Baselines), Resolutions = pick(c.Resolutions),
                    Length = ci.Length, ScanNumber = c.ScanNumber
                };
                if (c.Flags != null && c.Flags.Count == c.Masses.Count) nc.Flags = ci.Select(i => c.Flags[i]).ToList();
                nc.RefreshBaseDetails();
                result.CentroidScan = nc;
            }
            if (trimMassRange && ranges.Count > 0)
            {
                result.ScanStatistics.LowMass = ranges.Min(r => r.Low);
                result.ScanStatistics.HighMass = ranges.Max(r => r.High);
            }
            return result;
        }
    }

    // Reads scans of a raw file, keeping the most recent ones first in,
    // first out; every call returns a scan object of its own.
    public class CachedScanProvider
    {
        private readonly int cacheSize;
        private readonly Queue<KeyValuePair<int, Scan>> cache = new Queue<KeyValuePair<int, Scan>>();

        public CachedScanProvider(int cacheSize) { this.cacheSize = Math.Max(0, cacheSize); }

        public Scan GetScanFromScanNumber(IRawDataPlus rawData, int scanNumber)
        {
            foreach (var kv in cache)
                if (kv.Key == scanNumber) return kv.Value.DeepClone();
            var scan = Scan.FromFile(rawData, scanNumber);
            if (scan == null) return null;
            if (cacheSize > 0)
            {
                if (cache.Count >= cacheSize) cache.Dequeue();
                cache.Enqueue(new KeyValuePair<int, Scan>(scanNumber, scan));
                return scan.DeepClone();
            }
            return scan;
        }

        public Scan GetScanAtTime(IRawDataPlus rawData, double time)
        {
            if (rawData == null) throw new ArgumentNullException("rawData");
            return GetScanFromScanNumber(rawData, rawData.ScanNumberFromRetentionTime(time));
        }
    }
}
