// Stand-in for the SCIEX data provider: opens our synthetic ".wiff" fixture
// files as batches.
using System;
using Clearcore2.Data.Standin;

namespace Clearcore2.Data.AnalystDataProvider
{
    public sealed class AnalystWiffDataProvider
    {
        public AnalystWiffDataProvider() { }

        public bool IsClosed { get; private set; }

        public void Close() { IsClosed = true; }
    }

    public static class AnalystDataProviderFactory
    {
        public static FixtureBatch CreateBatch(string path, AnalystWiffDataProvider provider)
        {
            if (provider == null) throw new ArgumentNullException("provider");
            if (provider.IsClosed) throw new ObjectDisposedException("AnalystWiffDataProvider");
            return new FixtureBatch(FixtureReader.Read(path));
        }
    }
}
