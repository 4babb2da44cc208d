// The bridge loads this assembly beside the raw-file reader but calls
// nothing in it; the stand-in only has to exist and load.
namespace OpenMcdf
{
    internal static class AssemblyMarker
    {
        internal const string Name = "OpenMcdf";
    }
}
