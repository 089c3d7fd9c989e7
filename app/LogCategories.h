#pragma once
// The window's logging categories (QLoggingCategory), one per category of the engine's log
// (core/Log.h): "dravolin.port", "dravolin.exchange", "dravolin.scan", "dravolin.modbus".

#include <QLoggingCategory>

#include "core/Log.h"

Q_DECLARE_LOGGING_CATEGORY(lcPort)
Q_DECLARE_LOGGING_CATEGORY(lcExchange)
Q_DECLARE_LOGGING_CATEGORY(lcScan)
Q_DECLARE_LOGGING_CATEGORY(lcModbus)

const QLoggingCategory& QtLogCategory(TLogCategory Category);

// The engine's messages go to Qt's logging under their category (info; errors as warnings), so
// that Qt's message handler and QT_LOGGING_RULES apply to them as to the window's own.
void RouteEngineLogToQt();
