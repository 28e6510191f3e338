// CStrArray: a growable array of owned strings, 10 slots at first and 10
// more at each growth. Not synchronised: a list filled at start-up is shared
// read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CStrArray {
public:
    CStrArray();
    virtual ~CStrArray() = default;

    void Add(std::string_view text);
    // No range test beyond the debug assertion: callers keep index < count.
    const std::string& GetAt(int index) const;
    void RemoveAll();

    int count = 0;
    int capacity = 10;

private:
    std::vector<std::string> items;
};
