// Reads the synthetic raw-file format of the stand-in library (described in
// FIXTURE_FORMAT.md beside these folders) into memory.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace ThermoFisher.CommonCore.RawFileReader
{
    internal sealed class FixtureInstrument
    {
        public string Name, Model, SerialNumber, SoftwareVersion, HardwareVersion, Flags, AxisLabelX, AxisLabelY;
        public string[] ChannelLabels;
        public int Units;
        public bool IsValid, HasAccurateMassPrecursors;
    }

    internal sealed class FixtureReaction
    {
        public double PrecursorMass, IsolationWidth, CollisionEnergy, IsolationWidthOffset, FirstPrecursorMass, LastPrecursorMass;
        public int Activation;
        public bool CollisionEnergyValid, PrecursorRangeIsValid;
    }

    internal sealed class FixtureScan
    {
        public long Number, Cycle;
        public double Rt, LowMass, HighMass;
        public int MsOrder, Polarity, MassAnalyzer, IonizationMode, ScanMode;
        public string Filter;
        public FixtureReaction[] Reactions;
        public bool Centroid;
        public double[] Masses, Intensities, Charges, Noises, Baselines, Resolutions, ProfileMasses, ProfileIntensities;
        public int[] Flags;
        public string[] TrailerLabels, TrailerValues;
    }

    internal sealed class FixtureLog
    {
        public double Rt;
        public string[] Labels, Values;
    }

    internal sealed class FixtureDevice
    {
        public int Device;
        public FixtureInstrument Instrument;
        public double[] Times, Values;
    }

    internal sealed class FixtureFile
    {
        public const string Magic = "KVSTANDINRAW";
        public const int Version = 1;

        public DateTime CreationDate;
        public FixtureInstrument Instrument;
        public string[] Sample;        // texts of the sample record, in file order
        public int SampleType, RowNumber, BarcodeStatus;
        public double InjectionVolume, SampleVolume, SampleWeight, IstdAmount, DilutionFactor;
        public string[] UserText;
        public string WhoCreatedId, WhoCreatedLogon, WhoModifiedId, WhoModifiedLogon, FileDescription;
        public DateTime HeaderCreationDate, HeaderModifiedDate;
        public int Revision, TimesModified, TimesCalibrated, FileType;
        public bool HasAutoSampler;
        public int TrayIndex, VialIndex, VialsPerTray, VialsPerTrayX, VialsPerTrayY, TrayShape;
        public string TrayName;
        public string InstrumentMethod;
        public long FirstScan, LastScan;
        public double StartTime, EndTime, LowMass, HighMass, MassResolution, ExpectedRuntime;
        public int ToleranceUnit;
        public string Comment1, Comment2;
        public bool OpenError;
        public string OpenErrorText;
        public FixtureScan[] Scans;
        public FixtureLog[] StatusLog, TuneData;
        public double[] ErrorTimes;
        public string[] ErrorMessages;
        public FixtureDevice[] Devices;

        // Reads the whole file; InvalidDataException names what is wrong
        // with a file that is no fixture or ends early.
        public static FixtureFile Read(Stream stream, string path)
        {
            var r = new BinaryReader(stream, new UTF8Encoding(false, true), true);
            var magic = r.ReadBytes(Magic.Length);
            if (magic.Length != Magic.Length || Encoding.ASCII.GetString(magic) != Magic)
                throw new InvalidDataException("The file \"" + path + "\" is not a raw file: unknown file signature.");
            try
            {
                return ReadBody(r, path);
            }
            catch (EndOfStreamException)
            {
                throw new InvalidDataException("The raw file \"" + path + "\" is truncated.");
            }
            catch (DecoderFallbackException)
            {
                throw new InvalidDataException("The raw file \"" + path + "\" is damaged: a text is not valid UTF-8.");
            }
        }

        private static int Count(BinaryReader r, string path)
        {
            int n = r.ReadInt32();
            long left = r.BaseStream.Length - r.BaseStream.Position;
            if (n < 0 || n > left) throw new InvalidDataException("The raw file \"" + path + "\" is damaged: a record count of " + n + " is impossible.");
            return n;
        }

        private static string[] Texts(BinaryReader r, string path)
        {
            var v = new string[Count(r, path)];
            for (int i = 0; i < v.Length; i++) v[i] = r.ReadString();
            return v;
        }

        private static double[] Doubles(BinaryReader r, int n)
        {
            var bytes = r.ReadBytes(checked(n * 8));
            if (bytes.Length != n * 8) throw new EndOfStreamException();
            var v = new double[n];
            Buffer.BlockCopy(bytes, 0, v, 0, bytes.Length);
            return v;
        }

        private static DateTime Date(BinaryReader r, string path)
        {
            int y = r.ReadInt32(), mo = r.ReadInt32(), d = r.ReadInt32(), h = r.ReadInt32(), mi = r.ReadInt32(), s = r.ReadInt32(), ms = r.ReadInt32();
            try
            {
                return new DateTime(y, mo, d, h, mi, s, ms);
            }
            catch (ArgumentOutOfRangeException)
            {
                throw new InvalidDataException("The raw file \"" + path + "\" is damaged: an invalid date.");
            }
        }

        private static FixtureInstrument ReadInstrument(BinaryReader r, string path)
        {
            var i = new FixtureInstrument();
            i.Name = r.ReadString(); i.Model = r.ReadString(); i.SerialNumber = r.ReadString();
            i.SoftwareVersion = r.ReadString(); i.HardwareVersion = r.ReadString();
            i.ChannelLabels = Texts(r, path);
            i.Units = r.ReadInt32();
            i.Flags = r.ReadString(); i.AxisLabelX = r.ReadString(); i.AxisLabelY = r.ReadString();
            i.IsValid = r.ReadBoolean(); i.HasAccurateMassPrecursors = r.ReadBoolean();
            return i;
        }

        private static FixtureLog[] Log(BinaryReader r, string path)
        {
            var log = new FixtureLog[Count(r, path)];
            for (int i = 0; i < log.Length; i++)
                log[i] = new FixtureLog { Rt = r.ReadDouble(), Labels = Texts(r, path), Values = Texts(r, path) };
            return log;
        }

        private static FixtureFile ReadBody(BinaryReader r, string path)
        {
            var f = new FixtureFile();
            int version = r.ReadInt32();
            if (version != Version)
                throw new InvalidDataException("The raw file \"" + path + "\" has format version " + version + "; this library reads version " + Version + ".");
            f.CreationDate = Date(r, path);
            f.Instrument = ReadInstrument(r, path);

            var sample = new List<string>();
            sample.Add(r.ReadString()); sample.Add(r.ReadString());      // name, id
            f.SampleType = r.ReadInt32();
            sample.Add(r.ReadString());                                   // comment
            f.RowNumber = r.ReadInt32();
            for (int i = 0; i < 7; i++) sample.Add(r.ReadString());      // path .. vial
            f.InjectionVolume = r.ReadDouble(); f.SampleVolume = r.ReadDouble(); f.SampleWeight = r.ReadDouble();
            f.IstdAmount = r.ReadDouble(); f.DilutionFactor = r.ReadDouble();
            sample.Add(r.ReadString());                                   // barcode
            f.BarcodeStatus = r.ReadInt32();
            f.UserText = Texts(r, path);
            f.Sample = sample.ToArray();

            f.WhoCreatedId = r.ReadString(); f.WhoCreatedLogon = r.ReadString();
            f.WhoModifiedId = r.ReadString(); f.WhoModifiedLogon = r.ReadString();
            f.FileDescription = r.ReadString();
            f.HeaderCreationDate = Date(r, path); f.HeaderModifiedDate = Date(r, path);
            f.Revision = r.ReadInt32(); f.TimesModified = r.ReadInt32(); f.TimesCalibrated = r.ReadInt32();
            f.FileType = r.ReadInt32();

            f.HasAutoSampler = r.ReadBoolean();
            f.TrayIndex = r.ReadInt32(); f.VialIndex = r.ReadInt32(); f.VialsPerTray = r.ReadInt32();
            f.VialsPerTrayX = r.ReadInt32(); f.VialsPerTrayY = r.ReadInt32(); f.TrayShape = r.ReadInt32();
            f.TrayName = r.ReadString();
            f.InstrumentMethod = r.ReadString();

            f.FirstScan = r.ReadInt64(); f.LastScan = r.ReadInt64();
            f.StartTime = r.ReadDouble(); f.EndTime = r.ReadDouble();
            f.LowMass = r.ReadDouble(); f.HighMass = r.ReadDouble();
            f.MassResolution = r.ReadDouble(); f.ExpectedRuntime = r.ReadDouble();
            f.ToleranceUnit = r.ReadInt32();
            f.Comment1 = r.ReadString(); f.Comment2 = r.ReadString();
            f.OpenError = r.ReadBoolean(); f.OpenErrorText = r.ReadString();

            f.Scans = new FixtureScan[Count(r, path)];
            for (int i = 0; i < f.Scans.Length; i++)
            {
                var s = new FixtureScan();
                s.Number = r.ReadInt64(); s.Rt = r.ReadDouble(); s.MsOrder = r.ReadInt32(); s.Filter = r.ReadString();
                s.Reactions = new FixtureReaction[Count(r, path)];
                for (int k = 0; k < s.Reactions.Length; k++)
                    s.Reactions[k] = new FixtureReaction
                    {
                        PrecursorMass = r.ReadDouble(), IsolationWidth = r.ReadDouble(), CollisionEnergy = r.ReadDouble(),
                        Activation = r.ReadInt32(), CollisionEnergyValid = r.ReadBoolean(),
                        IsolationWidthOffset = r.ReadDouble(), PrecursorRangeIsValid = r.ReadBoolean(),
                        FirstPrecursorMass = r.ReadDouble(), LastPrecursorMass = r.ReadDouble()
                    };
                s.LowMass = r.ReadDouble(); s.HighMass = r.ReadDouble();
                s.Centroid = r.ReadBoolean();
                s.Polarity = r.ReadInt32(); s.MassAnalyzer = r.ReadInt32(); s.IonizationMode = r.ReadInt32(); s.ScanMode = r.ReadInt32();
                s.Cycle = r.ReadInt64();
                int n = Count(r, path);
                s.Masses = Doubles(r, n); s.Intensities = Doubles(r, n); s.Charges = Doubles(r, n);
                s.Noises = Doubles(r, n); s.Baselines = Doubles(r, n); s.Resolutions = Doubles(r, n);
                s.Flags = new int[n];
                for (int k = 0; k < n; k++) s.Flags[k] = r.ReadInt32();
                int np = Count(r, path);
                s.ProfileMasses = Doubles(r, np); s.ProfileIntensities = Doubles(r, np);
                int nt = Count(r, path);
                s.TrailerLabels = new string[nt]; s.TrailerValues = new string[nt];
                for (int k = 0; k < nt; k++) { s.TrailerLabels[k] = r.ReadString(); s.TrailerValues[k] = r.ReadString(); }
                if (i > 0 && s.Number != f.Scans[i - 1].Number + 1)
                    throw new InvalidDataException("The raw file \"" + path + "\" is damaged: scan " + s.Number + " follows scan " + f.Scans[i - 1].Number + ".");
                f.Scans[i] = s;
            }
            f.StatusLog = Log(r, path);
            f.TuneData = Log(r, path);
            int ne = Count(r, path);
            f.ErrorTimes = new double[ne]; f.ErrorMessages = new string[ne];
            for (int i = 0; i < ne; i++) { f.ErrorTimes[i] = r.ReadDouble(); f.ErrorMessages[i] = r.ReadString(); }
            f.Devices = new FixtureDevice[Count(r, path)];
            for (int i = 0; i < f.Devices.Length; i++)
            {
                var d = new FixtureDevice { Device = r.ReadInt32(), Instrument = ReadInstrument(r, path) };
                int n = Count(r, path);
                d.Times = Doubles(r, n);
                d.Values = Doubles(r, n);
                f.Devices[i] = d;
            }
            if (r.ReadString() != "KVEND")
                throw new InvalidDataException("The raw file \"" + path + "\" is damaged: its end marker is missing.");
            return f;
        }
    }
}
