#include "ComponentBenchmark.h"

#include <benchmark/benchmark.h>

namespace
{
    MainComponent* component = nullptr;
}

MainComponent& benchmarkComponent()
{
    return *component;
}

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // Without a display this only marks X as unavailable; the component works all the same.
    juce::ScopedJuceInitialiser_GUI juce;

    {
        MainComponent mainComponent;
        component = &mainComponent;
        benchmark::RunSpecifiedBenchmarks();
        component = nullptr;
    }

    benchmark::Shutdown();
    return 0;
}
