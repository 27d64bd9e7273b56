// The moments when the exit seen through the chain may have changed under a running
// program: the machine woke from sleep, or its network interfaces or routes changed.
// Windows tells a hidden top-level window of ours (WM_POWERBROADCAST; message-only windows
// get no broadcasts) and the IP helper's change callbacks. The native build watches
// nothing: its watch is made and ends, and never calls back.
#pragma once

#include "base/error.hpp"

#include <functional>
#include <memory>

namespace vantor::platform {

enum class systemChange { resumed, network };

// Watches until destroyed; once the destructor returns, no callback runs any more.
class changeWatch {
public:
    virtual ~changeWatch() = default;
    // Whether network changes are watched (the power events are whenever the watch exists).
    virtual bool watchesNetwork() const = 0;
};

// onChange runs on a thread of the watch, often several times in a row for one change; it
// should only hand the news on. What it throws is dropped.
Result<std::unique_ptr<changeWatch>> watchSystemChanges(std::function<void(systemChange)> onChange);

// The hidden window's class, for tests that send it power messages as Windows does.
inline constexpr wchar_t changeWindowClass[] = L"VantorSystemChanges";

}  // namespace vantor::platform
