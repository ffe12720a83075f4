// What a test unit adds to its module's set.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
