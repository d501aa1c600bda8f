// The tests' precompiled header (tests/CMakeLists.txt): the program's
// Boost headers and GoogleTest's, which every test source includes.
#include "precompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
