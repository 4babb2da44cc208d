// Chromatogram trace definitions, read results and signals.
using System;
using System.Collections.Generic;
using System.Linq;

namespace ThermoFisher.CommonCore.Data.Business
{
    public class ChromatogramTraceSettings : ICloneable
    {
        private Range[] massRanges = new Range[0];
        private string[] compoundNames = new string[0];

        public TraceType Trace { get; set; }
        public string Filter { get; set; }
        public int MassRangeCount
        {
            get { return massRanges.Length; }
            set
            {
                var r = new Range[Math.Max(0, value)];
                for (int i = 0; i < r.Length; i++) r[i] = i < massRanges.Length ? massRanges[i] : new Range();
                massRanges = r;
            }
        }
        public IList<Range> MassRanges { get { return massRanges; } set { massRanges = value == null ? new Range[0] : value.ToArray(); } }
        public double FragmentMass { get; set; }
        public bool IncludeReference { get; set; }
        public double DelayInMin { get; set; }
        public IList<string> CompoundNames { get { return compoundNames; } set { compoundNames = value == null ? new string[0] : value.ToArray(); } }

        public ChromatogramTraceSettings() { Filter = ""; Trace = TraceType.TIC; }

        public ChromatogramTraceSettings(ChromatogramTraceSettings other)
        {
            Trace = other.Trace;
            Filter = other.Filter;
            massRanges = other.massRanges.Select(r => r == null ? null : new Range(r)).ToArray();
            FragmentMass = other.FragmentMass;
            IncludeReference = other.IncludeReference;
            DelayInMin = other.DelayInMin;
            compoundNames = (string[])other.compoundNames.Clone();
        }

        public ChromatogramTraceSettings(TraceType trace) : this() { Trace = trace; }

        public ChromatogramTraceSettings(string filter, Range range) : this()
        {
            Trace = TraceType.MassRange;
            Filter = filter ?? "";
            massRanges = new[] { range };
        }

        public object Clone() { return new ChromatogramTraceSettings(this); }

        public Range GetMassRange(int index) { return massRanges[index]; }

        public void SetMassRange(int index, Range range) { massRanges[index] = range; }
    }

    // Times, scan numbers and intensities of one or more chromatograms.
    public class ChromatogramData
    {
        public double[][] PositionsArray { get; set; }
        public int[][] ScanNumbersArray { get; set; }
        public double[][] IntensitiesArray { get; set; }
        public int Length { get { return PositionsArray == null ? 0 : PositionsArray.Length; } }

        public ChromatogramData()
        {
            PositionsArray = new double[0][];
            ScanNumbersArray = new int[0][];
            IntensitiesArray = new double[0][];
        }
    }

    public class ChromatogramSignal : ICloneable
    {
        private double[] times, intensities, basePeakMasses;
        private int[] scans;

        public IList<double> SignalTimes { get { return times; } set { times = Sums.Arr(value); } }
        public IList<double> SignalIntensities { get { return intensities; } set { intensities = Sums.Arr(value); } }
        public IList<int> SignalScans { get { return scans; } set { scans = value == null ? null : value.ToArray(); } }
        public IList<double> SignalBasePeakMasses { get { return basePeakMasses; } set { basePeakMasses = Sums.Arr(value); } }
        public IList<double> Times { get { return times; } }
        public IList<double> Intensities { get { return intensities; } }
        public IList<int> Scans { get { return scans; } }
        public IList<double> BasePeakMasses { get { return basePeakMasses; } }
        public bool HasBasePeakData { get { return basePeakMasses != null && times != null && basePeakMasses.Length == times.Length; } }
        public int Length { get { return times == null ? 0 : times.Length; } }
        public double StartTime { get { return Length == 0 ? 0.0 : times[0]; } }
        public double EndTime { get { return Length == 0 ? 0.0 : times[times.Length - 1]; } }
        public Range TimeRange { get { return new Range(StartTime, EndTime); } }

        public ChromatogramSignal() { times = new double[0]; intensities = new double[0]; scans = new int[0]; }

        public ChromatogramSignal(ChromatogramSignal other)
        {
            times = Copy(other.times); intensities = Copy(other.intensities);
            basePeakMasses = Copy(other.basePeakMasses);
            scans = other.scans == null ? null : (int[])other.scans.Clone();
        }

        private static double[] Copy(double[] a) { return a == null ? null : (double[])a.Clone(); }

        public static ChromatogramSignal[] FromChromatogramData(ChromatogramData data)
        {
            if (data == null) return new ChromatogramSignal[0];
            var result = new ChromatogramSignal[data.Length];
            for (int i = 0; i < result.Length; i++)
            {
                result[i] = new ChromatogramSignal();
                result[i].times = Copy(data.PositionsArray[i]);
                result[i].intensities = Copy(data.IntensitiesArray[i]);
                result[i].scans = data.ScanNumbersArray != null && i < data.ScanNumbersArray.Length && data.ScanNumbersArray[i] != null
                                      ? (int[])data.ScanNumbersArray[i].Clone() : new int[result[i].times.Length];
            }
            return result;
        }

        // None when a list is missing or the lists differ in length.
        public static ChromatogramSignal FromTimeAndIntensity(IList<double> time, IList<double> intensity)
        {
            if (time == null || intensity == null || time.Count != intensity.Count) return null;
            return new ChromatogramSignal { times = time.ToArray(), intensities = intensity.ToArray(), scans = new int[time.Count] };
        }

        public static ChromatogramSignal FromTimeIntensityScan(IList<double> time, IList<double> intensity, IList<int> scan)
        {
            var s = FromTimeAndIntensity(time, intensity);
            if (s == null || scan == null || scan.Count != time.Count) return null;
            s.scans = scan.ToArray();
            return s;
        }

        public static ChromatogramSignal FromTimeIntensityScanBasePeak(IList<double> time, IList<double> intensity,
                                                                       IList<int> scan, IList<double> basePeak)
        {
            var s = FromTimeIntensityScan(time, intensity, scan);
            if (s == null || basePeak == null || basePeak.Count != time.Count) return null;
            s.basePeakMasses = basePeak.ToArray();
            return s;
        }

        public static ChromatogramData ToChromatogramData(IList<ChromatogramSignal> signals)
        {
            var list = signals == null ? new List<ChromatogramSignal>() : signals.ToList();
            return new ChromatogramData
            {
                PositionsArray = list.Select(s => Copy(s.times) ?? new double[0]).ToArray(),
                IntensitiesArray = list.Select(s => Copy(s.intensities) ?? new double[0]).ToArray(),
                ScanNumbersArray = list.Select(s => s.scans == null ? new int[0] : (int[])s.scans.Clone()).ToArray()
            };
        }

        public object Clone() { return new ChromatogramSignal(this); }

        public void Delay(double delay)
        {
            if (times == null) return;
            for (int i = 0; i < times.Length; i++) times[i] += delay;
        }

        public bool Valid() { return times != null && intensities != null && times.Length == intensities.Length; }
    }
}
