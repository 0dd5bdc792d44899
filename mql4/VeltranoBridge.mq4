//+------------------------------------------------------------------+
//| VeltranoBridge.mq4                                               |
//|                                                                  |
//| The MetaTrader 4 side of Veltrano's file bridge. Once a second   |
//| it writes the account's state (status.csv, positions.csv,        |
//| market.csv) into the terminals' common folder, subfolder         |
//| VeltranoAI, and executes a close request found in command.csv.   |
//| The four formats are those of docs/mt4-bridge.md; nothing else   |
//| is exchanged. No DLL is imported.                                |
//|                                                                  |
//| Not yet compiled or run on a real terminal: see the first-run    |
//| checklist in docs/mt4-bridge.md.                                 |
//+------------------------------------------------------------------+
#property copyright "Veltrano"
#property version   "1.00"
#property strict

input int    PriceCount     = 100;  // closing prices written to market.csv (Veltrano uses the newest 100)
input int    SlippagePoints = 30;   // largest accepted slippage when closing, in points
input int    CommandMaxAge  = 30;   // seconds after which a close request is too old to execute

const string kFolder   = "VeltranoAI\\";
const string kStatus   = "status.csv";
const string kPosition = "positions.csv";
const string kMarket   = "market.csv";
const string kCommand  = "command.csv";

// The last request handled, as "ticket;time". A request is executed once, however long its file stays.
string g_last_command = "";

int OnInit()
  {
   if(!EventSetTimer(1))
     {
      Print("VeltranoBridge: minuterie indisponible, erreur ", GetLastError());
      return INIT_FAILED;
     }
   if(!IsTradeAllowed())
      Print("VeltranoBridge: AutoTrading est desactive; les fermetures demandees par Veltrano echoueront");
   WriteState();
   return INIT_SUCCEEDED;
  }

void OnDeinit(const int reason)
  {
   EventKillTimer();
  }

void OnTimer()
  {
   HandleCommand();
   WriteState();
  }

// Ticks come more often than the timer on busy symbols; the state is written on the timer only so that
// the files change at a steady pace.
void OnTick()
  {
  }

//--- writing ---------------------------------------------------------

void WriteState()
  {
   RefreshRates();
   WriteWhole(kStatus, StatusLine());
   WriteWhole(kPosition, PositionLines());
   WriteWhole(kMarket, MarketLines());
  }

// A text field is quoted only when it holds the separator, a quote or a line end; a quote inside is doubled.
string CsvText(string text)
  {
   if(StringFind(text, ";") < 0 && StringFind(text, "\"") < 0 && StringFind(text, "\n") < 0
      && StringFind(text, "\r") < 0)
      return text;
   string doubled = text;
   StringReplace(doubled, "\"", "\"\"");
   return "\"" + doubled + "\"";
  }

// DoubleToString always writes a point as the decimal separator, whatever the terminal's language.
string Real(double value, int digits)
  {
   return DoubleToString(value, digits);
  }

string StatusLine()
  {
   return IntegerToString((long)TimeGMT()) + ";"
          + IntegerToString(AccountNumber()) + ";"
          + CsvText(AccountServer()) + ";"
          + Real(AccountBalance(), 2) + ";"
          + Real(AccountEquity(), 2) + ";"
          + Real(AccountFreeMargin(), 2) + "\r\n";
  }

string PositionLines()
  {
   string text = "";
   for(int i = 0; i < OrdersTotal(); i++)
     {
      if(!OrderSelect(i, SELECT_BY_POS, MODE_TRADES))
         continue;
      int type = OrderType();
      if(type != OP_BUY && type != OP_SELL)
         continue;  // pending orders are not positions
      string symbol = OrderSymbol();
      int digits = (int)MarketInfo(symbol, MODE_DIGITS);
      double current = (type == OP_BUY) ? MarketInfo(symbol, MODE_BID) : MarketInfo(symbol, MODE_ASK);
      // The profit column of the terminal: swap and commission have columns of their own.
      double profit = OrderProfit();
      text += IntegerToString(OrderTicket()) + ";"
              + CsvText(symbol) + ";"
              + ((type == OP_BUY) ? "BUY" : "SELL") + ";"
              + Real(OrderLots(), 2) + ";"
              + Real(OrderOpenPrice(), digits) + ";"
              + Real(current, digits) + ";"
              + Real(OrderStopLoss(), digits) + ";"
              + Real(OrderTakeProfit(), digits) + ";"
              + Real(profit, 2) + "\r\n";
     }
   return text;
  }

// The chart symbol's closing prices, oldest first, the forming bar last.
string MarketLines()
  {
   string symbol = Symbol();
   int bars = (int)MathMin(PriceCount, iBars(symbol, Period()));
   string text = "";
   for(int shift = bars - 1; shift >= 0; shift--)
      text += CsvText(symbol) + ";" + Real(iClose(symbol, Period(), shift), Digits) + "\r\n";
   if(text == "")
      text = CsvText(symbol) + ";" + Real(MarketInfo(symbol, MODE_BID), Digits) + "\r\n";
   return text;
  }

// Veltrano takes no lock and never retries, so a file is written beside its final name and moved over
// it: a reader sees the old file or the new one, never half of one.
bool WriteWhole(string name, string text)
  {
   string temporary = kFolder + name + ".tmp";
   int handle = FileOpen(temporary, FILE_WRITE | FILE_BIN | FILE_COMMON);
   if(handle == INVALID_HANDLE)
     {
      Print("VeltranoBridge: ecriture impossible de ", temporary, ", erreur ", GetLastError());
      return false;
     }
   uchar bytes[];
   int length = StringToCharArray(text, bytes, 0, WHOLE_ARRAY, CP_UTF8);
   // StringToCharArray counts the final NUL: the file must not hold it. An empty text writes nothing
   // (a count of 0 is not documented for FileWriteArray, so it is never passed).
   if(length > 1)
      FileWriteArray(handle, bytes, 0, length - 1);
   FileClose(handle);
   if(!FileMove(temporary, FILE_COMMON, kFolder + name, FILE_COMMON | FILE_REWRITE))
     {
      Print("VeltranoBridge: remplacement impossible de ", name, ", erreur ", GetLastError());
      return false;
     }
   return true;
  }

//--- the close command -------------------------------------------------

string ReadCommand(string name)
  {
   int handle = FileOpen(name, FILE_READ | FILE_BIN | FILE_COMMON);
   if(handle == INVALID_HANDLE)
      return "";
   uchar bytes[];
   int size = (int)FileSize(handle);
   string text = "";
   if(size > 0 && size <= 256 && (int)FileReadArray(handle, bytes, 0, size) == size)
      text = CharArrayToString(bytes, 0, size, CP_UTF8);
   FileClose(handle);
   return text;
  }

// The request is first moved aside, then read and deleted: a request that Veltrano writes meanwhile lands
// in a new command.csv for the next pass instead of being deleted unread. Deleting it means a restarted
// terminal never finds an old request; one older than CommandMaxAge seconds is dropped for the same reason.
void HandleCommand()
  {
   if(!FileIsExist(kFolder + kCommand, FILE_COMMON))
      return;
   string taken = kFolder + kCommand + ".taken";
   if(!FileMove(kFolder + kCommand, FILE_COMMON, taken, FILE_COMMON | FILE_REWRITE))
     {
      Print("VeltranoBridge: lecture impossible de ", kCommand, ", erreur ", GetLastError());
      return;
     }
   string line = ReadCommand(taken);
   FileDelete(taken, FILE_COMMON);
   line = StringTrimRight(line);  // MQL4's StringTrimRight returns the trimmed copy
   if(line == "")
      return;

   string fields[];
   if(StringSplit(line, ';', fields) != 3 || fields[0] != "CLOSE")
     {
      Print("VeltranoBridge: commande ignoree (format inconnu): ", line);
      return;
     }
   int ticket = (int)StringToInteger(fields[1]);
   long sent = StringToInteger(fields[2]);
   string key = fields[1] + ";" + fields[2];
   if(key == g_last_command)
      return;
   g_last_command = key;

   long age = (long)TimeGMT() - sent;
   if(age > CommandMaxAge)
     {
      Print("VeltranoBridge: commande ignoree (", age, " s, trop ancienne): ", line);
      return;
     }
   ClosePosition(ticket);
  }

void ClosePosition(int ticket)
  {
   if(!OrderSelect(ticket, SELECT_BY_TICKET, MODE_TRADES) || OrderCloseTime() != 0)
     {
      Print("VeltranoBridge: position ", ticket, " introuvable ou deja fermee");
      return;
     }
   int type = OrderType();
   if(type != OP_BUY && type != OP_SELL)
     {
      Print("VeltranoBridge: le ticket ", ticket, " n'est pas une position");
      return;
     }
   string symbol = OrderSymbol();
   RefreshRates();  // the close price must be the newest quote, not the one of the last tick handled
   double price = (type == OP_BUY) ? MarketInfo(symbol, MODE_BID) : MarketInfo(symbol, MODE_ASK);
   if(OrderClose(ticket, OrderLots(), price, SlippagePoints, clrNONE))
      Print("VeltranoBridge: position ", ticket, " fermee a ", DoubleToString(price, (int)MarketInfo(symbol, MODE_DIGITS)));
   else
      Print("VeltranoBridge: fermeture de ", ticket, " refusee, erreur ", GetLastError());
  }
//+------------------------------------------------------------------+
