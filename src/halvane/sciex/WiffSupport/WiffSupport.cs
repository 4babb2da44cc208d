// The WIFF support assembly: an experiment's isolation window width and
// centre m/z, read from its details object.
//
// The details are read by reflection through the properties "IsolationWidth"
// and "IsolationCenterMz", which the fixture reader's details carry. A
// details type without them is reported by name rather than guessed at.
using System;
using System.Globalization;

namespace Karvost.WiffSupport
{
    public static class WiffSupport
    {
        // Width of the isolation window in m/z; 0 or less when there is none.
        public static double get_isolation_window(object details)
        {
            return Read(details, "IsolationWidth");
        }

        // Centre m/z of the isolation window.
        public static double get_center_mz(object details)
        {
            return Read(details, "IsolationCenterMz");
        }

        static double Read(object details, string property)
        {
            if (details == null) throw new ArgumentNullException("details");
            var p = details.GetType().GetProperty(property);
            if (p == null || !p.CanRead) throw new MissingMemberException(details.GetType().FullName, property);
            return Convert.ToDouble(p.GetValue(details, null), CultureInfo.InvariantCulture);
        }
    }
}
