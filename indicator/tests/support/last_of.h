// The last item of what a test collected, read so that an empty list fails the check that reads
// it instead of crashing the test program and every case after it.
#pragma once

#include <gtest/gtest.h>

namespace test {

template <class List>
typename List::value_type LastOf(const List &list)
{
    if (list.empty()) {
        ADD_FAILURE() << "expected an item, the list is empty";
        return typename List::value_type();
    }
    return list.back();
}

}  // namespace test
