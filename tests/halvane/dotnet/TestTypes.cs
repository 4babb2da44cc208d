// Types the host tests call into: every element type in and out, dates,
// nullable values, overloads, properties, statics, collections and a
// method that throws. Nothing here belongs to any vendor library.
using System;
using System.Collections.Generic;

namespace Karvost.HostTest
{
    public enum Colour { Red = 1, Green = 2, Blue = 4 }

    public enum Wide : long { Small = -5, Large = 5000000000 }

    public class Sample
    {
        public Sample() { Name = "unnamed"; Count = 0; }
        public Sample(string name) { Name = name; Count = 1; }
        public Sample(string name, int count) { Name = name; Count = count; }
        public Sample(double weight) { Name = "weighed"; Weight = weight; }

        public string Name { get; set; }
        public int Count { get; set; }
        public double Weight { get; set; }
        public Colour Colour { get; set; }
        public DateTime Stamp { get; set; }
        public Sample Next { get; set; }
        public int? Optional { get; set; }
        public readonly int Field = 42;

        public static int Created { get; set; }
        public static string Greeting = "hello";

        public static Sample Make(string name, int count)
        {
            Created++;
            return new Sample(name, count);
        }

        // Overloads told apart by kind and count.
        public string Kind(int x) { return "int"; }
        public string Kind(long x) { return "long"; }
        public string Kind(double x) { return "double"; }
        public string Kind(string x) { return "string"; }
        public string Kind(Sample x) { return "sample"; }
        public string Kind(int x, int y) { return "int,int"; }
        public string Kind(Colour c) { return "colour:" + c.ToString(); }

        public int Add(int a, int b) { return a + b; }
        public long AddLong(long a, long b) { return a + b; }
        public float Half(float x) { return x / 2; }
        public bool Not(bool b) { return !b; }
        public char NextChar(char c) { return (char)(c + 1); }
        public byte Byte(byte b) { return (byte)(b + 1); }
        public short Short(short s) { return (short)(s - 1); }
        public uint UInt(uint u) { return u + 1; }
        public ulong ULong(ulong u) { return u + 1; }
        public Wide Widen(Wide w) { return w; }

        public int? NullableIncrement(int? x) { return x.HasValue ? (int?)(x.Value + 1) : null; }
        public double? NullableDouble(bool give) { return give ? (double?)2.5 : null; }

        public void Fail(string message) { throw new InvalidOperationException(message); }
        public void FailArgument(string name) { throw new ArgumentNullException(name, "value missing"); }
        public int FailNull() { Sample s = null; return s.Count; }

        public override string ToString() { return "Sample(" + Name + ")"; }
    }

    public static class Arrays
    {
        public static bool[] Bools(bool[] a) { return Reverse(a); }
        public static byte[] Bytes(byte[] a) { return Reverse(a); }
        public static sbyte[] SBytes(sbyte[] a) { return Reverse(a); }
        public static short[] Shorts(short[] a) { return Reverse(a); }
        public static ushort[] UShorts(ushort[] a) { return Reverse(a); }
        public static int[] Ints(int[] a) { return Reverse(a); }
        public static uint[] UInts(uint[] a) { return Reverse(a); }
        public static long[] Longs(long[] a) { return Reverse(a); }
        public static ulong[] ULongs(ulong[] a) { return Reverse(a); }
        public static float[] Floats(float[] a) { return Reverse(a); }
        public static double[] Doubles(double[] a) { return Reverse(a); }
        public static string[] Strings(string[] a) { return Reverse(a); }

        public static double[] Ramp(int n)
        {
            var r = new double[n];
            for (int i = 0; i < n; i++) r[i] = i * 0.5;
            return r;
        }

        public static Sample[] Samples(int n)
        {
            var r = new Sample[n];
            for (int i = 0; i < n; i++) r[i] = new Sample("s" + i, i);
            return r;
        }

        public static List<string> Names(int n)
        {
            var r = new List<string>();
            for (int i = 0; i < n; i++) r.Add("n" + i);
            return r;
        }

        public static Dictionary<string, int> Table()
        {
            var d = new Dictionary<string, int>();
            d["one"] = 1;
            d["two"] = 2;
            return d;
        }

        public static IEnumerable<int> Lazy(int n)
        {
            for (int i = 0; i < n; i++) yield return i * i;
        }

        // Sees whether a small array passed first survived the collections
        // that converting a large second argument set off.
        public static string SumAndLast(double[] small, string[] many)
        {
            double sum = 0;
            foreach (var x in small) sum += x;
            return sum + ":" + many.Length + ":" + many[many.Length - 1];
        }

        public static Colour[] Colours() { return new[] { Colour.Blue, Colour.Red }; }

        // What a typed list holds, as text: its element type and elements.
        public static string Describe<T>(List<T> list)
        {
            return typeof(T).Name + ":" + string.Join(",", list);
        }

        public static string DescribeDoubles(List<double> list) { return Describe(list); }
        public static string DescribeInts(List<int> list) { return Describe(list); }
        public static string DescribeStrings(List<string> list) { return Describe(list); }
        public static string DescribeSamples(List<Sample> list) { return Describe(list); }
        public static string DescribeObjects(List<object> list) { return Describe(list); }

        static T[] Reverse<T>(T[] a)
        {
            var r = (T[])a.Clone();
            Array.Reverse(r);
            return r;
        }
    }

    // A record with value equality and defaults, for the wrapper base.
    public class Settings
    {
        public int Level { get; set; }
        public string Label { get; set; }

        public bool DeepEquals(object other)
        {
            var o = other as Settings;
            return o != null && o.Level == Level && o.Label == Label;
        }

        public void PerformDefaultSettings() { Level = 3; Label = "default"; }

        public override int GetHashCode() { return Level * 31; }
    }

    public static class Dates
    {
        // 2024-03-05 10:00:00 plus the given number of 100 ns ticks.
        public static DateTime At(long extra_ticks)
        {
            return new DateTime(2024, 3, 5, 10, 0, 0, DateTimeKind.Utc).AddTicks(extra_ticks);
        }

        public static string Text(DateTime d)
        {
            return d.ToString("yyyy-MM-dd HH:mm:ss.fffffff");
        }
    }
}
