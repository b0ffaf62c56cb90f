#pragma once

#include "MainComponentProbe.h"

/** The one MainComponent of a component benchmark run, made by its main under the framework's
    GUI support before any benchmark runs. */
MainComponent& benchmarkComponent();
