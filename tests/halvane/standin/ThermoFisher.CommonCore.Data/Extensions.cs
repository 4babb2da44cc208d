// Scan averaging and default tolerances over an open raw file, and the
// filter-text rule by which scans are chosen.
using System;
using System.Collections.Generic;
using System.Linq;
using ThermoFisher.CommonCore.Data.Business;
using ThermoFisher.CommonCore.Data.FilterEnums;
using Range = ThermoFisher.CommonCore.Data.Business.Range;
using ThermoFisher.CommonCore.Data.Interfaces;

namespace ThermoFisher.CommonCore.Data.Interfaces
{
    // Which scans a filter text chooses: "ms" or "msN" choose the scans of
    // that MS order, an empty text every scan, any other text the scans whose
    // filter text contains it (letter case ignored).
    public static class ScanSelection
    {
        public static bool Matches(string filter, ScanEvent scanEvent)
        {
            if (string.IsNullOrWhiteSpace(filter)) return true;
            var f = filter.Trim().ToLowerInvariant();
            if (f == "ms") return (int)scanEvent.MSOrder <= 1;
            int order;
            if (f.StartsWith("ms") && int.TryParse(f.Substring(2), out order)) return (int)scanEvent.MSOrder == order;
            return scanEvent.ToString().ToLowerInvariant().Contains(f);
        }
    }
}

namespace ThermoFisher.CommonCore.Data.Extensions
{
    // Operations over an open raw file that the raw-data object itself does
    // not offer, called as static methods given the raw-data object.
    public static class RawDataExtensions
    {
        // 5 of the run's tolerance unit (0.5 for amu), four decimals.
        public static MassOptions DefaultMassOptions(IRawDataPlus rawData)
        {
            if (rawData == null) throw new ArgumentNullException("rawData");
            var units = rawData.RunHeader.ToleranceUnit;
            return new MassOptions(units == ToleranceUnits.amu ? 0.5 : 5.0, units, 4);
        }

        // The average of the scans from start to end that the filter (a text
        // or a ScanFilter) chooses; none when it chooses no scan.
        public static Scan AverageScansInScanRange(IRawDataPlus rawData, int startScan, int endScan, object scanFilter,
                                                   MassOptions options, FtAverageOptions averageOptions)
        {
            if (rawData == null) throw new ArgumentNullException("rawData");
            string text = scanFilter == null ? "" : scanFilter.ToString();
            var header = rawData.RunHeader;
            var scans = new List<int>();
            for (int n = Math.Max(startScan, header.FirstSpectrum); n <= Math.Min(endScan, header.LastSpectrum); n++)
                if (ScanSelection.Matches(text, rawData.GetScanEventForScanNumber(n))) scans.Add(n);
            return scans.Count == 0 ? null : Average(rawData, scans, options, averageOptions, false);
        }

        public static Scan AverageScans(IRawDataPlus rawData, IList<int> scans, MassOptions options,
                                        FtAverageOptions averageOptions, bool alwaysMergeSegments)
        {
            if (rawData == null) throw new ArgumentNullException("rawData");
            if (scans == null || scans.Count == 0) return null;
            return Average(rawData, scans, options, averageOptions, alwaysMergeSegments);
        }

        // Points of all scans, sorted by mass; neighbours within the
        // tolerance of a group's first mass merge into one point at their
        // intensity-weighted mass, with the summed intensity divided by the
        // number of scans.
        private static Scan Average(IRawDataPlus rawData, IList<int> scanNumbers, MassOptions options,
                                    FtAverageOptions averageOptions, bool alwaysMergeSegments)
        {
            var tolerance = options ?? DefaultMassOptions(rawData);
            int limit = averageOptions == null ? int.MaxValue : Math.Max(1, averageOptions.MaxScansMerged);
            var chosen = scanNumbers.Take(limit).ToList();
            var points = new List<KeyValuePair<double, double>>();
            ScanStatistics first = null;
            foreach (int n in chosen)
            {
                var stats = rawData.GetScanStatsForScanNumber(n);
                if (first == null) first = stats;
                var seg = rawData.GetSegmentedScanFromScanNumber(n, stats);
                for (int i = 0; i < seg.Positions.Count; i++)
                    points.Add(new KeyValuePair<double, double>(seg.Positions[i], seg.Intensities[i]));
            }
            points.Sort((a, b) => a.Key.CompareTo(b.Key));
            var masses = new List<double>();
            var ints = new List<double>();
            int k = 0;
            while (k < points.Count)
            {
                double start = points[k].Key, limitMass = start + 2 * tolerance.GetToleranceAtMass(start);
                double sum = 0.0, weighted = 0.0;
                int j = k;
                for (; j < points.Count && points[j].Key <= limitMass; j++)
                {
                    sum += points[j].Value;
                    weighted += points[j].Key * points[j].Value;
                }
                masses.Add(sum > 0 ? weighted / sum : start);
                ints.Add(sum / chosen.Count);
                k = j;
            }
            var result = new Scan();
            result.ScanStatistics = first.DeepClone();
            result.SegmentedScan = SegmentedScan.FromMassesAndIntensities(masses.ToArray(), ints.ToArray());
            result.SegmentedScan.ScanNumber = first.ScanNumber;
            result.ScanStatistics.TIC = ints.Sum();
            result.ScanStatistics.PacketCount = masses.Count;
            int best = ints.Count == 0 ? -1 : ints.IndexOf(ints.Max());
            result.ScanStatistics.BasePeakMass = best < 0 ? 0.0 : masses[best];
            result.ScanStatistics.BasePeakIntensity = best < 0 ? 0.0 : ints[best];
            if (first.IsCentroidScan)
            {
                result.CentroidScan = new CentroidStream
                {
                    Masses = masses.ToArray(), Intensities = ints.ToArray(), Charges = new double[masses.Count],
                    Length = masses.Count, ScanNumber = first.ScanNumber
                };
                result.CentroidScan.RefreshBaseDetails();
            }
            result.ScansCombined = chosen.Count;
            result.ScanType = first.ScanType;
            result.MassResolution = rawData.RunHeader.MassResolution;
            result.AlwaysMergeSegments = alwaysMergeSegments;
            result.IsUserTolerance = options != null;
            switch (tolerance.ToleranceUnits)
            {
                case ToleranceUnits.ppm: result.ToleranceUnit = ToleranceMode.Ppm; break;
                case ToleranceUnits.amu: result.ToleranceUnit = ToleranceMode.Amu; break;
                default: result.ToleranceUnit = ToleranceMode.Mmu; break;
            }
            return result;
        }
    }
}
