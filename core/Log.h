#pragma once
// Named diagnostic categories of the engine: the port (opening, closing, loss, reopening), every
// exchange, the scan threads and the Modbus driver (station liveness). A category is off until
// switched on, by the environment variable DRAVOLIN_LOG or a program's --log option
// ("port,exchange", "all", "none"). Errors of the background threads are always logged, under
// their category. Messages go to a sink: standard error ("dravolin.port: TEXT") unless a program
// sets its own (the window hands them to QLoggingCategory).

#include <functional>
#include <string>

enum class TLogCategory : unsigned char { Port, Exchange, Scan, Modbus };

// "dravolin.port", "dravolin.exchange", "dravolin.scan", "dravolin.modbus".
const char* LogCategoryName(TLogCategory Category);

// Switches the categories named in Names on and every other off: a comma-separated list of
// "port", "exchange", "scan", "modbus", or "all" or "none". False (nothing changed) with the
// reason in Error for a name that is none of these.
bool SetLogCategories(const std::string& Names, std::string& Error);
// The same from DRAVOLIN_LOG when it is set; false with the reason for a bad value.
bool SetLogCategoriesFromEnvironment(std::string& Error);
bool LogCategoryEnabled(TLogCategory Category);

// Receives every message that passes: its category, whether it is an error, and the text. Runs on
// the thread that logs, so it must be quick and thread-safe. Empty restores standard error.
using TLogSink = std::function<void(TLogCategory Category, bool IsError, const std::string& Text)>;
void SetLogSink(TLogSink Sink);

// A message of an enabled category; nothing when the category is off (test LogCategoryEnabled
// first where building the text costs).
void LogMessage(TLogCategory Category, const std::string& Text);
// An error: logged whether or not its category is on.
void LogError(TLogCategory Category, const std::string& Text);
