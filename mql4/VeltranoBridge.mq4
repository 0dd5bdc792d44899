//+------------------------------------------------------------------+
//| VeltranoBridge.mq4                                               |
//|                                                                  |
//| The MetaTrader 4 side of Veltrano's file bridge. Once a second   |
//| it writes the account's state (status.csv, positions.csv,        |
//| market.csv) into the terminals' common folder, subfolder         |
//| VeltranoAI, and executes a close request found in command.csv:   |
//| a whole close, or (version 2) a part of a position.              |
//| The four formats are those of docs/mt4-bridge.md; nothing else   |
//| is exchanged. No DLL is imported.                                |
//|                                                                  |
//| Not yet compiled or run on a real terminal: see the first-run    |
//| checklist in docs/mt4-bridge.md.                                 |
//+------------------------------------------------------------------+
#property copyright "Veltrano"
#property version   "2.00"
#property strict

input int    PriceCount     = 100;  // closing prices written to market.csv (Veltrano uses the newest 100)
input int    SlippagePoints = 30;   // largest accepted slippage when closing, in points
input int    CommandMaxAge  = 30;   // seconds after which a close request is too old to execute

const string kFolder   = "VeltranoAI\\";
const string kStatus   = "status.csv";
const string kPosition = "positions.csv";
const string kMarket   = "market.csv";
const string kCommand  = "command.csv";
// Written as the last field of status.csv: Veltrano sends the queued close commands of version 2 only to
// a bridge that reports 2 or more (older programs ignore the extra field).
const int    kBridgeVersion = 2;

// The last request handled, its whole line. A request is executed once, however long its file stays.
string g_last_command = "";
bool   g_unreadable_told = false;  // the pending request could not be read, and the journal says so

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
          + Real(AccountFreeMargin(), 2) + ";"
          + IntegerToString(kBridgeVersion) + "\r\n";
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
              + Real(OrderLots(), LotDigits(symbol)) + ";"
              + Real(OrderOpenPrice(), digits) + ";"
              + Real(current, digits) + ";"
              + Real(OrderStopLoss(), digits) + ";"
              + Real(OrderTakeProfit(), digits) + ";"
              + Real(profit, 2) + "\r\n";
     }
   return text;
  }

// The chart symbol's closing prices, oldest first, the forming bar last.
// As many decimals as the symbol's volume step has, two at least: a 0.001-step symbol's 0.015 lots must not
// read 0.02.
int LotDigits(string symbol)
  {
   double step = MarketInfo(symbol, MODE_LOTSTEP);
   int digits = 2;
   while(digits < 8 && step > 0 && MathAbs(step * MathPow(10, digits) - MathRound(step * MathPow(10, digits))) > 0.0000001)
      digits++;
   return digits;
  }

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

// False when the file cannot be read (a program holding it open on Windows): it stays for the next pass.
bool ReadCommand(string name, string &text)
  {
   text = "";
   ResetLastError();
   int handle = FileOpen(name, FILE_READ | FILE_BIN | FILE_COMMON);
   if(handle == INVALID_HANDLE)
      return false;
   uchar bytes[];
   int size = (int)FileSize(handle);
   bool read = true;
   if(size > 0 && size <= 256)
     {
      read = (int)FileReadArray(handle, bytes, 0, size) == size;
      if(read)
         text = CharArrayToString(bytes, 0, size, CP_UTF8);
     }
   else if(size > 256)
      text = "(plus de 256 octets)";
   FileClose(handle);
   return read;
  }

// A request is first moved aside to command.csv.taken, so that a request Veltrano writes meanwhile lands in
// a new command.csv instead of being lost. The taken file stays until the request is done with: a close
// that the server refuses for now (busy, requote...) is tried again at the next pass, and a file that
// cannot be read is read again. A newer request replaces one still waiting, as Veltrano means it to.
// Once done with, it is deleted, so that a restarted terminal never finds an old request; one older than
// CommandMaxAge seconds is dropped for the same reason.
void HandleCommand()
  {
   string taken = kFolder + kCommand + ".taken";
   if(FileIsExist(kFolder + kCommand, FILE_COMMON))
     {
      if(FileIsExist(taken, FILE_COMMON))
         Print("VeltranoBridge: la demande en attente est remplacee par la nouvelle");
      if(!FileMove(kFolder + kCommand, FILE_COMMON, taken, FILE_COMMON | FILE_REWRITE))
        {
         Print("VeltranoBridge: lecture impossible de ", kCommand, ", erreur ", GetLastError());
         return;
        }
      g_unreadable_told = false;
     }
   if(!FileIsExist(taken, FILE_COMMON))
      return;
   string line = "";
   if(!ReadCommand(taken, line))
     {
      if(!g_unreadable_told)
         Print("VeltranoBridge: commande illisible (", taken, ", erreur ", GetLastError(), "), nouvel essai a chaque seconde");
      g_unreadable_told = true;
      return;
     }
   g_unreadable_told = false;
   if(Execute(StringTrimRight(line)))  // MQL4's StringTrimRight returns the trimmed copy
      FileDelete(taken, FILE_COMMON);
  }

// True when the request is done with (executed, refused for good, or not to execute); false to try again.
// "CLOSE;{ticket};{time}" closes the whole position (version 1); "CLOSE;{ticket};{time};{lots};{id}"
// (version 2) closes that many lots, 0 for all, {id} telling two requests of one second apart.
bool Execute(string line)
  {
   if(line == "")
     {
      Print("VeltranoBridge: commande vide ignoree");
      return true;
     }
   string fields[];
   int count = StringSplit(line, ';', fields);
   if((count != 3 && count != 5) || fields[0] != "CLOSE")
     {
      Print("VeltranoBridge: commande ignoree (format inconnu): ", line);
      return true;
     }
   double lots = 0;
   if(count == 5)
     {
      lots = StringToDouble(fields[3]);
      if(!Decimal(fields[3]) || !MathIsValidNumber(lots) || lots < 0 || !Digits10(fields[4]))
        {
         Print("VeltranoBridge: commande ignoree (volume ou numero invalide): ", line);
         return true;
        }
     }
   // A ticket is an int in MQL4: a larger number must not wrap onto another position's ticket
   // (4294967297 would become 1).
   long value = StringToInteger(fields[1]);
   if(!Digits10(fields[1]) || value < 1 || value > 2147483647)
     {
      Print("VeltranoBridge: commande ignoree (ticket hors limites): ", line);
      return true;
     }
   int ticket = (int)value;
   long sent = StringToInteger(fields[2]);
   string key = line;
   if(key == g_last_command)
      return true;

   long age = (long)TimeGMT() - sent;
   if(age > CommandMaxAge)
     {
      g_last_command = key;
      Print("VeltranoBridge: commande ignoree (", age, " s, trop ancienne): ", line);
      return true;
     }
   if(!ClosePosition(ticket, lots))
      return false;
   g_last_command = key;
   return true;
  }

// Digits with at most one point: the lots of a request, never a sign, an exponent or a comma.
bool Decimal(string text)
  {
   int length = StringLen(text);
   if(length < 1 || length > 20)
      return false;
   int points = 0;
   for(int i = 0; i < length; i++)
     {
      ushort c = StringGetCharacter(text, i);
      if(c == '.')
         points++;
      else if(c < '0' || c > '9')
         return false;
     }
   return points <= 1 && text != ".";
  }

// The lots of a partial close on the symbol's grid: down to the volume step, at least the minimum; the
// whole position when what would stay open falls below the minimum (the broker would refuse the rest).
double FittedLots(string symbol, double wanted, double all)
  {
   double step = MarketInfo(symbol, MODE_LOTSTEP);
   double minimum = MarketInfo(symbol, MODE_MINLOT);
   double lots = wanted;
   if(step > 0)
      lots = MathFloor(wanted / step + 0.000001) * step;
   if(lots < minimum)
      lots = minimum;
   if(lots >= all - 0.00000001 || all - lots < minimum - 0.00000001)
      return all;
   // On the step's decimals exactly: the server refuses 0.0069999999 lots (error 131).
   return NormalizeDouble(lots, LotDigits(symbol));
  }

// One to ten decimal digits and nothing else.
bool Digits10(string text)
  {
   int length = StringLen(text);
   if(length < 1 || length > 10)
      return false;
   for(int i = 0; i < length; i++)
     {
      ushort c = StringGetCharacter(text, i);
      if(c < '0' || c > '9')
         return false;
     }
   return true;
  }

// True when done with the request; false when the server refused it for now and it is worth a new try.
// `wanted`: the lots to close, 0 for the whole position. MT4 gives what stays open a new ticket.
bool ClosePosition(int ticket, double wanted)
  {
   if(!OrderSelect(ticket, SELECT_BY_TICKET, MODE_TRADES) || OrderCloseTime() != 0)
     {
      Print("VeltranoBridge: position ", ticket, " introuvable ou deja fermee");
      return true;
     }
   int type = OrderType();
   if(type != OP_BUY && type != OP_SELL)
     {
      Print("VeltranoBridge: le ticket ", ticket, " n'est pas une position");
      return true;
     }
   string symbol = OrderSymbol();
   double all = OrderLots();
   double lots = (wanted > 0) ? FittedLots(symbol, wanted, all) : all;
   if(wanted > 0 && lots >= all)
      Print("VeltranoBridge: position ", ticket, ": le reste serait sous le minimum, fermeture de toute la position");
   RefreshRates();  // the close price must be the newest quote, not the one of the last tick handled
   double price = (type == OP_BUY) ? MarketInfo(symbol, MODE_BID) : MarketInfo(symbol, MODE_ASK);
   ResetLastError();
   if(OrderClose(ticket, lots, price, SlippagePoints, clrNONE))
     {
      if(lots < all)
         Print("VeltranoBridge: position ", ticket, ": ", DoubleToString(lots, LotDigits(symbol)), " lot ferme(s) sur ",
               DoubleToString(all, LotDigits(symbol)), " a ", DoubleToString(price, (int)MarketInfo(symbol, MODE_DIGITS)));
      else
         Print("VeltranoBridge: position ", ticket, " fermee a ", DoubleToString(price, (int)MarketInfo(symbol, MODE_DIGITS)));
      return true;
     }
   int error = GetLastError();
   if(Transient(error))
     {
      Print("VeltranoBridge: fermeture de ", ticket, " refusee pour l'instant, erreur ", error, ", nouvel essai");
      return false;
     }
   Print("VeltranoBridge: fermeture de ", ticket, " refusee, erreur ", error);
   return true;
  }

// The trade server's "not now" answers (MQL4 reference, trade server return codes), unlike a refusal
// that a new try would only repeat (trading disabled, invalid ticket...).
bool Transient(int error)
  {
   return error == ERR_SERVER_BUSY || error == ERR_NO_CONNECTION || error == ERR_TRADE_TIMEOUT ||
          error == ERR_INVALID_PRICE || error == ERR_PRICE_CHANGED || error == ERR_OFF_QUOTES ||
          error == ERR_BROKER_BUSY || error == ERR_REQUOTE || error == ERR_TRADE_CONTEXT_BUSY;
  }
//+------------------------------------------------------------------+
