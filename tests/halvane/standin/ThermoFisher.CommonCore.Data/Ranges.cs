// Intervals, mass tolerances and MS/MS reaction steps.
using System;
using ThermoFisher.CommonCore.Data.FilterEnums;

namespace ThermoFisher.CommonCore.Data.Business
{
    public class Range : IComparable<Range>
    {
        public double Low { get; set; }
        public double High { get; set; }

        public Range() { }

        public Range(Range other)
        {
            if (other == null) return;
            Low = other.Low;
            High = other.High;
        }

        public Range(double low, double high)
        {
            Low = low;
            High = high;
        }

        // The range widened by a tolerance in mass units on both sides.
        public Range(Range other, double tolerance) : this(other)
        {
            Low -= tolerance;
            High += tolerance;
        }

        // The range widened by the tolerance the options give at each end.
        public Range(Range other, MassOptions tolerance) : this(other)
        {
            if (tolerance == null) return;
            Low -= tolerance.GetToleranceAtMass(Low);
            High += tolerance.GetToleranceAtMass(High);
        }

        public static Range Create(double low, double high) { return new Range(low, high); }

        public static Range CreateFromCenterAndDelta(double center, double delta)
        {
            return new Range(center - delta, center + delta);
        }

        // Ranges order by their low end, then by their high end.
        public int CompareTo(Range other)
        {
            if (other == null) return 1;
            int c = Low.CompareTo(other.Low);
            return c != 0 ? c : High.CompareTo(other.High);
        }

        public override bool Equals(object obj)
        {
            var r = obj as Range;
            return r != null && r.Low == Low && r.High == High;
        }

        public override int GetHashCode() { return Low.GetHashCode() * 397 ^ High.GetHashCode(); }

        public bool Includes(double value) { return value >= Low && value <= High; }

        public override string ToString() { return string.Format("[{0}-{1}]", Low, High); }
    }

    public class MassOptions
    {
        public double Tolerance { get; set; }
        public int Precision { get; set; }
        public ToleranceUnits ToleranceUnits { get; set; }
        public string ToleranceString { get { return GetToleranceString(ToleranceUnits); } }

        // 500 mmu at 2 decimals, as a file without tolerance settings has.
        public MassOptions() : this(500.0, ToleranceUnits.mmu, 2) { }

        public MassOptions(MassOptions other) : this(other.Tolerance, other.ToleranceUnits, other.Precision) { }

        public MassOptions(double tolerance) : this(tolerance, ToleranceUnits.mmu, 2) { }

        public MassOptions(double tolerance, ToleranceUnits units) : this(tolerance, units, 2) { }

        public MassOptions(double tolerance, ToleranceUnits units, int precision)
        {
            Tolerance = tolerance;
            ToleranceUnits = units;
            Precision = precision;
        }

        public static string GetToleranceString(ToleranceUnits units)
        {
            switch (units)
            {
                case ToleranceUnits.ppm: return "ppm";
                case ToleranceUnits.amu: return "amu";
                default: return "mmu";
            }
        }

        public object Clone() { return new MassOptions(this); }

        // Half-width in mass units of the tolerance window around `mass`.
        public double GetToleranceAtMass(double mass)
        {
            switch (ToleranceUnits)
            {
                case ToleranceUnits.ppm: return Math.Abs(mass) * Tolerance * 1e-6;
                case ToleranceUnits.amu: return Tolerance;
                default: return Tolerance * 1e-3;
            }
        }

        public override string ToString()
        {
            return string.Format("MassOptions(Tolerance={0}, Precision={1}, ToleranceUnits={2})", Tolerance, Precision,
                                 ToleranceUnits);
        }
    }

    public class Reaction
    {
        public double PrecursorMass { get; set; }
        public double CollisionEnergy { get; set; }
        public double IsolationWidth { get; set; }
        public bool PrecursorRangeIsValid { get; set; }
        public double FirstPrecursorMass { get; set; }
        public double LastPrecursorMass { get; set; }
        public bool CollisionEnergyValid { get; set; }
        public ActivationType ActivationType { get; set; }
        public bool MultipleActivation { get; set; }
        public double IsolationWidthOffset { get; set; }
    }
}
