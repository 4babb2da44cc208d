// Enumerations of the stand-in raw-file library. The integer values are the
// contract with the bridge: it passes and receives them as plain integers.

namespace ThermoFisher.CommonCore.Data.Business
{
    public enum BarcodeStatusType { NotRead = 0, Read = 1, Unreadable = 2, Error = 3, Wait = 4 }

    public enum BracketType { Unspecified = 0, Overlapped = 1, none = 2, NonOverlapped = 3, Open = 4 }

    public enum DataUnits
    {
        none = 0, AbsorbanceUnits = 1, MilliAbsorbanceUnits = 2, MicroAbsorbanceUnits = 3,
        Volts = 4, MilliVolts = 5, MicroVolts = 6
    }

    public enum GenericDataTypes
    {
        NULL = 0, CHAR = 1, TRUEFALSE = 2, YESNO = 3, ONOFF = 4, UCHAR = 5, SHORT = 6, USHORT = 7,
        LONG = 8, ULONG = 9, FLOAT = 10, DOUBLE = 11, CHAR_STRING = 12, WCHAR_STRING = 13
    }

    public enum SampleType
    {
        Unknown = 0, Blank = 1, QC = 2, StdClear = 3, StdUpdate = 4, StdBracket = 5, StdBracketStart = 6,
        StdBracketEnd = 7, Program = 8, SolventBlank = 9, MatrixBlank = 10, MatrixSpike = 11,
        MatrixSpikeDuplicate = 12
    }

    public enum SpectrumPacketType
    {
        NoPacketType = -1, ProfileSpectrum = 0, LowResolutionSpectrum = 1, HighResolutionSpectrum = 2,
        ProfileIndex = 3, CompressedAccurateSpectrum = 4, StandardAccurateSpectrum = 5,
        StandardUncalibratedSpectrum = 6, AccurateMassProfileSpectrum = 7, PdaUvDiscreteChannel = 8,
        PdaUvDiscreteChannelIndex = 9, PdaUvScannedSpectrum = 10, PdaUvScannedSpectrumIndex = 11,
        UvChannel = 12, MassSpecAnalog = 13, ProfileSpectrumType2 = 14, LowResolutionSpectrumType2 = 15,
        ProfileSpectrumType3 = 16, LowResolutionSpectrumType3 = 17, LinearTrapCentroid = 18,
        LinearTrapProfile = 19, FtCentroid = 20, FtProfile = 21, HighResolutionCompressedProfile = 22,
        LowResolutionCompressedProfile = 23, LowResolutionSpectrumType4 = 24, InvalidPacket = 25
    }

    public enum ToleranceMode { none = 0, Amu = 1, Mmu = 2, Ppm = 3 }

    public enum TraceType
    {
        StartMSChromatogramTraces = -1, MassRange = 0, TIC = 1, BasePeak = 2, Fragment = 3,
        EndMSChromatogramTraces = 4,
        StartAnalogChromatogramTraces = 10, Analog1 = 11, Analog2 = 12, Analog3 = 13, Analog4 = 14,
        Analog5 = 15, Analog6 = 16, Analog7 = 17, Analog8 = 18, EndAnalogChromatogramTraces = 19,
        StartPDAChromatogramTraces = 20, WavelengthRange = 21, TotalAbsorbance = 22, SpectrumMax = 23,
        EndPDAChromatogramTraces = 24,
        StartUVChromatogramTraces = 30, ChannelA = 31, ChannelB = 32, ChannelC = 33, ChannelD = 34,
        ChannelE = 35, ChannelF = 36, ChannelG = 37, ChannelH = 38, EndUVChromatogramTraces = 39,
        StartPCA2DChromatogramTraces = 40, A2DChannel1 = 41, A2DChannel2 = 42, A2DChannel3 = 43,
        ChromatogramA2DChannel3 = 43, A2DChannel4 = 44, ChromatogramA2DChannel4 = 44, A2DChannel5 = 45,
        A2DChannel6 = 46, A2DChannel7 = 47, A2DChannel8 = 48, EndPCA2DChromatogramTraces = 49,
        EndAllChromatogramTraces = 50
    }
}

namespace ThermoFisher.CommonCore.Data
{
    public enum Device { none = -1, MS = 0, MSAnalog = 1, Analog = 2, UV = 3, Pda = 4, Other = 5 }

    public enum FileType
    {
        NotSupported = 0, ExperimentMethod = 1, SampleList = 2, ProcessingMethod = 4, RawFile = 8,
        TuneMethod = 16, ResultsFile = 32, QuanFile = 64, CalibrationFile = 128, MethodFile = 256,
        XqnFile = 512, LayoutFile = 4096, MethodEditorLayout = 4160, SampleListEditorLayout = 4224,
        ProcessingMethodEditLayout = 4352, QualBrowserLayout = 4608, TuneLayout = 5120, ResultsLayout = 6144
    }

    public enum FilterAccurateMass { Off = 0, On = 1, Internal = 2, External = 3, Any = 4 }

    public enum PeakOptions
    {
        none = 0, Saturated = 1, Fragmented = 2, Merged = 4, Exception = 8, Reference = 16, Modified = 32,
        LockPeak = 64
    }

    public enum RawFileClassification { Indeterminate = 0, StandardRaw = 1, MasterScanNumberRaw = 2 }

    public enum SourceFragmentationInfoValidType { Energy = 0, Any = 1 }

    public enum ToleranceUnits { mmu = 0, ppm = 1, amu = 2 }

    public enum TrayShape { Rectangular = 0, Circular = 1, StaggeredOdd = 2, StaggeredEven = 3, Unknown = 4, Invalid = 5 }
}

namespace ThermoFisher.CommonCore.Data.FilterEnums
{
    public enum ActivationType
    {
        CollisionInducedDissociation = 0, MultiPhotonDissociation = 1, ElectronCaptureDissociation = 2,
        PQD = 3, ElectronTransferDissociation = 4, HigherEnergyCollisionalDissociation = 5, Any = 6,
        SAactivation = 7, ProtonTransferReaction = 8, NegativeElectronTransferDissociation = 9,
        NegativeProtonTransferReaction = 10, UltraVioletPhotoDissociation = 11,
        ModeA = 12, ModeB = 13, ModeC = 14, ModeD = 15, ModeE = 16, ModeF = 17, ModeG = 18, ModeH = 19,
        ModeI = 20, ModeJ = 21, ModeK = 22, ModeL = 23, ModeM = 24, ModeN = 25, ModeO = 26, ModeP = 27,
        ModeQ = 28, ModeR = 29, ModeS = 30, ModeT = 31, ModeU = 32, ModeV = 33, ModeW = 34, ModeX = 35,
        ModeY = 36, ModeZ = 37, LastActivation = 38
    }

    public enum CompensationVoltageType { NoValue = 0, SingleValue = 1, Ramp = 2, SIM = 3, Any = 4 }

    public enum DetectorType { Valid = 0, Any = 1, NotValid = 2 }

    public enum EnergyType { Valid = 0, Any = 1 }

    public enum EventAccurateMass { Internal = 0, External = 1, Off = 2 }

    public enum FieldFreeRegionType { FieldFreeRegion1 = 0, FieldFreeRegion2 = 1, Any = 2 }

    public enum IonizationModeType
    {
        ElectronImpact = 0, ChemicalIonization = 1, FastAtomBombardment = 2, ElectroSpray = 3,
        AtmosphericPressureChemicalIonization = 4, NanoSpray = 5, ThermoSpray = 6, FieldDesorption = 7,
        MatrixAssistedLaserDesorptionIonization = 8, GlowDischarge = 9, Any = 10, PaperSprayIonization = 11,
        CardNanoSprayIonization = 12, IonizationMode1 = 13, IonizationMode2 = 14, IonizationMode3 = 15,
        IonizationMode4 = 16, IonizationMode5 = 17, IonizationMode6 = 18, IonizationMode7 = 19,
        IonizationMode8 = 20, IonizationMode9 = 21, IonModeBeyondKnown = 22
    }

    public enum MassAnalyzerType
    {
        MassAnalyzerITMS = 0, MassAnalyzerTQMS = 1, MassAnalyzerSQMS = 2, MassAnalyzerTOFMS = 3,
        MassAnalyzerFTMS = 4, MassAnalyzerSector = 5, MassAnalyzerAstral = 7
    }

    public enum MSOrderType
    {
        Ng = -3, Nl = -2, Par = -1, Any = 0, Ms = 1, Ms2 = 2, Ms3 = 3, Ms4 = 4, Ms5 = 5, Ms6 = 6, Ms7 = 7,
        Ms8 = 8, Ms9 = 9, Ms10 = 10
    }

    public enum PolarityType { Negative = 0, Positive = 1, Any = 2 }

    public enum ScanDataType { Centroid = 0, Profile = 1, Any = 2 }

    public enum ScanModeType { Full = 0, Zoom = 1, Sim = 2, Srm = 3, Crm = 4, Any = 5, Q1Ms = 6, Q3Ms = 7 }

    public enum SectorScanType { SectorBScan = 0, SectorEScan = 1, Any = 2 }

    public enum SourceFragmentationValueType { NoValue = 0, SingleValue = 1, Ramp = 2, SIM = 3, Any = 4 }

    public enum TriState { On = 0, Off = 1, Any = 2 }
}
