#include "MainComponentProbe.h"
