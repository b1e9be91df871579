// Kernel variants as the parameters of value-parameterised tests.
#pragma once

#include "kernel_variant.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Names a variant in failure messages rather than dumping its bytes.
template <class Fn>
void PrintTo(const KernelVariant<Fn> &v, std::ostream *os)
{
    *os << v.name;
}

// "avx2/dense" -> "avx2_dense": a variant's name as a test name.
template <class Fn>
std::string variant_test_name(const testing::TestParamInfo<KernelVariant<Fn>> &info)
{
    std::string s = info.param.name;
    for (char &c : s)
        if (c == '/')
            c = '_';
    return s;
}
