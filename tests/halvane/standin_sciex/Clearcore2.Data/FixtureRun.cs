// Stand-in for the SCIEX sample data library: reads our synthetic ".wiff"
// fixture files (format in ../FIXTURE_FORMAT.md) and hands out the objects
// the WIFF parser walks: batch, sample, mass spectrometer sample,
// experiments, their details, spectrum infos and spectra.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;

namespace Clearcore2.Data.Standin
{
    public sealed class FixtureSpectrumData
    {
        public int Cycle;
        public double RtMinutes;
        public double[] X;  // null: an absent array
        public double[] Y;
    }

    public sealed class FixtureExperimentData
    {
        public string Name = "";
        public int MSLevel;
        public double ParentMZ;
        public double CollisionEnergy;
        public double IsolationWidth;
        public double IsolationCenterMz;
        public readonly List<FixtureSpectrumData> Spectra = new List<FixtureSpectrumData>();
    }

    public sealed class FixtureSampleData
    {
        public string Name = "";
        public readonly List<FixtureExperimentData> Experiments = new List<FixtureExperimentData>();
    }

    public static class FixtureReader
    {
        public const string Magic = "KARVOST-WIFF-FIXTURE";

        public static List<FixtureSampleData> Read(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            string[] lines = File.ReadAllLines(path);
            if (lines.Length == 0 || lines[0] != Magic + "\t1")
                throw new InvalidDataException("Not a WIFF fixture file: " + path);
            var samples = new List<FixtureSampleData>();
            for (int i = 1; i < lines.Length; ++i)
            {
                string line = lines[i];
                if (line.Length == 0) continue;
                string[] f = line.Split('\t');
                try
                {
                    switch (f[0])
                    {
                        case "sample":
                            Expect(f, 2);
                            samples.Add(new FixtureSampleData { Name = f[1] });
                            break;
                        case "experiment":
                            Expect(f, 7);
                            Current(samples).Experiments.Add(new FixtureExperimentData
                            {
                                Name = f[1],
                                MSLevel = int.Parse(f[2], CultureInfo.InvariantCulture),
                                ParentMZ = Number(f[3]),
                                CollisionEnergy = Number(f[4]),
                                IsolationWidth = Number(f[5]),
                                IsolationCenterMz = Number(f[6]),
                            });
                            break;
                        case "spectrum":
                            Expect(f, 6);
                            AddSpectrum(Current(samples), f);
                            break;
                        default:
                            throw new FormatException("unknown record '" + f[0] + "'");
                    }
                }
                catch (Exception e) when (e is FormatException || e is OverflowException)
                {
                    throw new InvalidDataException(
                        string.Format(CultureInfo.InvariantCulture, "{0}, line {1}: {2}", path, i + 1, e.Message));
                }
            }
            if (samples.Count == 0) throw new InvalidDataException("The WIFF fixture file holds no sample: " + path);
            return samples;
        }

        static void AddSpectrum(FixtureSampleData sample, string[] f)
        {
            int experiment = int.Parse(f[1], CultureInfo.InvariantCulture);
            if (experiment < 0 || experiment >= sample.Experiments.Count)
                throw new FormatException("spectrum of an experiment not declared before it");
            var spectra = sample.Experiments[experiment].Spectra;
            int cycle = int.Parse(f[2], CultureInfo.InvariantCulture);
            if (cycle != spectra.Count) throw new FormatException("cycles of an experiment must count up from 0");
            spectra.Add(new FixtureSpectrumData { Cycle = cycle, RtMinutes = Number(f[3]), X = Numbers(f[4]), Y = Numbers(f[5]) });
        }

        static FixtureSampleData Current(List<FixtureSampleData> samples)
        {
            if (samples.Count == 0) throw new FormatException("record before the first sample");
            return samples[samples.Count - 1];
        }

        static void Expect(string[] f, int n)
        {
            if (f.Length != n)
                throw new FormatException(string.Format(CultureInfo.InvariantCulture,
                    "'{0}' needs {1} fields, found {2}", f[0], n, f.Length));
        }

        static double Number(string s)
        {
            return double.Parse(s, NumberStyles.Float, CultureInfo.InvariantCulture);
        }

        static double[] Numbers(string s)
        {
            if (s == "null") return null;
            if (s.Length == 0) return new double[0];
            string[] parts = s.Split(',');
            var values = new double[parts.Length];
            for (int i = 0; i < parts.Length; ++i) values[i] = Number(parts[i]);
            return values;
        }
    }

    public sealed class FixtureBatch
    {
        readonly List<FixtureSampleData> samples_;

        public FixtureBatch(List<FixtureSampleData> samples) { samples_ = samples; }

        public string[] GetSampleNames()
        {
            var names = new string[samples_.Count];
            for (int i = 0; i < names.Length; ++i) names[i] = samples_[i].Name;
            return names;
        }

        public FixtureSample GetSample(int index)
        {
            if (index < 0 || index >= samples_.Count)
                throw new ArgumentOutOfRangeException("index", index, "No sample with this index");
            return new FixtureSample(samples_[index]);
        }
    }

    public sealed class FixtureSample
    {
        readonly FixtureSampleData data_;
        public FixtureSample(FixtureSampleData data) { data_ = data; }
        public FixtureMSSample MassSpectrometerSample { get { return new FixtureMSSample(data_); } }
    }

    public sealed class FixtureMSSample
    {
        readonly FixtureSampleData data_;
        public FixtureMSSample(FixtureSampleData data) { data_ = data; }
        public int ExperimentCount { get { return data_.Experiments.Count; } }

        public FixtureExperiment GetMSExperiment(int index)
        {
            if (index < 0 || index >= data_.Experiments.Count)
                throw new ArgumentOutOfRangeException("index", index, "No experiment with this index");
            return new FixtureExperiment(data_.Experiments[index]);
        }
    }

    public sealed class FixtureExperimentDetails
    {
        readonly FixtureExperimentData data_;
        public FixtureExperimentDetails(FixtureExperimentData data) { data_ = data; }
        public string Name { get { return data_.Name; } }
        public int NumberOfScans { get { return data_.Spectra.Count; } }
        // Read by the WIFF support assembly.
        public double IsolationWidth { get { return data_.IsolationWidth; } }
        public double IsolationCenterMz { get { return data_.IsolationCenterMz; } }
    }

    public sealed class FixtureSpectrumInfo
    {
        public int MSLevel { get; internal set; }
        public double ParentMZ { get; internal set; }
        public double CollisionEnergy { get; internal set; }
    }

    public sealed class FixtureMassSpectrum
    {
        readonly FixtureSpectrumData data_;
        public FixtureMassSpectrum(FixtureSpectrumData data) { data_ = data; }
        public double[] GetActualXValues() { return data_.X; }
        public double[] GetActualYValues() { return data_.Y; }
    }

    public sealed class FixtureExperiment
    {
        readonly FixtureExperimentData data_;
        public FixtureExperiment(FixtureExperimentData data) { data_ = data; }

        public FixtureExperimentDetails Details { get { return new FixtureExperimentDetails(data_); } }

        public FixtureSpectrumInfo GetMassSpectrumInfo(int index)
        {
            Check(index);
            return new FixtureSpectrumInfo
            {
                MSLevel = data_.MSLevel,
                ParentMZ = data_.ParentMZ,
                CollisionEnergy = data_.CollisionEnergy,
            };
        }

        public double GetRTFromExperimentCycle(int cycle)
        {
            Check(cycle);
            return data_.Spectra[cycle].RtMinutes;
        }

        public FixtureMassSpectrum GetMassSpectrum(int cycle)
        {
            Check(cycle);
            return new FixtureMassSpectrum(data_.Spectra[cycle]);
        }

        void Check(int cycle)
        {
            if (cycle < 0 || cycle >= data_.Spectra.Count)
                throw new ArgumentOutOfRangeException("cycle", cycle,
                    "Experiment '" + data_.Name + "' has no scan with this index");
        }
    }
}
