/*
 * Routes the engine's log messages into Qt's logging by installing a sink that picks the Qt
 * category for each message and writes errors as warnings and the rest as info.
 */
#include "app/LogCategories.h"

#include <QString>

Q_LOGGING_CATEGORY(lcPort, "dravolin.port")
Q_LOGGING_CATEGORY(lcExchange, "dravolin.exchange")
Q_LOGGING_CATEGORY(lcScan, "dravolin.scan")
Q_LOGGING_CATEGORY(lcModbus, "dravolin.modbus")

const QLoggingCategory& QtLogCategory(TLogCategory Category) {
  switch (Category) {
    case TLogCategory::Port: return lcPort();
    case TLogCategory::Exchange: return lcExchange();
    case TLogCategory::Scan: return lcScan();
    case TLogCategory::Modbus: return lcModbus();
  }
  // A value that matches no case is logged under the port category.
  return lcPort();
}

void RouteEngineLogToQt() {
  SetLogSink([](TLogCategory category, bool isError, const std::string& text) {
    const QString message = QString::fromStdString(text);
    if (isError) qCWarning(QtLogCategory(category)).noquote() << message;
    else qCInfo(QtLogCategory(category)).noquote() << message;
  });
}
