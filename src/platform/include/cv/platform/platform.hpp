#pragma once
// Everything of the window layer in one include.
#include "cv/platform/app.hpp"
#include "cv/platform/geometry.hpp"
#include "cv/platform/managed.hpp"
#include "cv/platform/notify.hpp"
#include "cv/platform/result.hpp"
#include "cv/platform/single_instance.hpp"
#include "cv/platform/tray.hpp"
#include "cv/platform/window.hpp"
