// Everything the application layer uses of the agent server manager.
#pragma once

#include "cv/service/node.hpp"
#include "cv/service/probe.hpp"
#include "cv/service/reset.hpp"
#include "cv/service/runtime.hpp"
#include "cv/service/unit.hpp"
#include "cv/service/watch.hpp"
