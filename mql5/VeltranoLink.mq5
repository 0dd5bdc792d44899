//+------------------------------------------------------------------+
//| VeltranoLink.mq5                                                 |
//|                                                                  |
//| The MetaTrader 5 side of Veltrano's terminal link. It connects   |
//| to Veltrano on 127.0.0.1, pairs with the token typed in its      |
//| inputs (each side proves it knows the token, Veltrano first),    |
//| then answers Veltrano's terminal calls one line at a time. The   |
//| protocol is docs/terminal-link.md (version 2, or 1 with an older |
//| Veltrano); the lines quoted below come from the transcripts      |
//| tests/terminal_link/golden/session*.txt. No DLL is imported.     |
//|                                                                  |
//| Not yet compiled or run on a real terminal: see the first-run    |
//| checklist in docs/terminal-link.md.                              |
//+------------------------------------------------------------------+
#property copyright "Veltrano"
#property version   "2.00"
#property strict

input string PairingToken = "";     // the token shown in Veltrano's connect form (32 hexadecimal digits)
input int    Port         = 17015;  // Veltrano's link port (VELTRANO_MT5_TERMINAL=link:PORT)

const string kChartLock     = "VeltranoLink.Chart";
const int    kVersion       = 2;        // the newest protocol version spoken; Veltrano's pair line may agree on 1
const int    kRetryMs       = 5000;
const int    kPairingMs     = 5000;
const int    kSliceMs       = 100;        // longest stay in OnTimer before handing back to the terminal
const int    kMaxLine       = 16777216;   // 16 MiB, the line feed included
const int    kReadChunk     = 65536;
const string kDiagnosticFile = "VeltranoLink-diagnostic.txt";  // in the terminal's MQL5\Files folder

enum LinkState
  {
   LINK_IDLE,      // no connection; retrying every kRetryMs
   LINK_PAIRING,   // hello sent, waiting for Veltrano's proof
   LINK_CONFIRM,   // our proof sent, waiting for "paired"
   LINK_PAIRED,    // serving calls
   LINK_STOPPED    // refused or replaced: no more attempts until re-attached
  };

int       g_socket = INVALID_HANDLE;
int       g_protocol = 1;         // the version of Veltrano's pair line
bool      g_batching = false;     // answers go into g_batch instead of onto the socket
string    g_batch = "";
LinkState g_state = LINK_IDLE;
// Deadlines on GetTickCount64: GetTickCount's 32 bits wrap after 49.7 days of uptime, and a deadline
// computed just before the wrap would then lie 49.7 days ahead.
ulong     g_next_attempt = 0;
ulong     g_pairing_deadline = 0;
string    g_nonce = "";           // ours (E), fresh for every connection
string    g_veltrano_nonce = "";  // Veltrano's (V)
uchar     g_pending[];            // bytes of a line not yet complete
int       g_pending_size = 0;
bool      g_owns_chart = false;
ulong     g_nonce_counter = 0;
uchar     g_nonce_pool[];         // SHA-256 of every seed drawn so far: each nonce depends on all of them
string    g_diag_errors = "";     // the first-run diagnostic: each connection error once, with its hint,
string    g_diag_codes = ";";     // (the codes already told, between semicolons)
string    g_diag_pairing = "pas encore connecte";  // and the pairing state
// The terminal downloads its history again when its link to the trade server comes back, and may then
// revise closed bars Veltrano holds: the epoch moves on at every change of that link, and only a caller
// of the current epoch gets the later bars alone (copy_closed_rates_after).
long      g_history_epoch = 1;
bool      g_server_connected = false;

//--- life cycle ---------------------------------------------------------

int OnInit()
  {
   if(!ValidToken(PairingToken))
     {
      Print("VeltranoLink: le jeton doit avoir 32 chiffres hexadecimaux en minuscules (voir le formulaire de connexion de Veltrano)");
      return INIT_PARAMETERS_INCORRECT;
     }
   if(Port < 1 || Port > 65535)
     {
      Print("VeltranoLink: le port doit etre entre 1 et 65535 (celui de VELTRANO_MT5_TERMINAL=link:PORT, 17015 par defaut)");
      return INIT_PARAMETERS_INCORRECT;
     }
   // One chart per terminal: two Expert Advisors would replace each other on Veltrano's side forever.
   GlobalVariableTemp(kChartLock);
   if(!GlobalVariableSetOnCondition(kChartLock, 1.0, 0.0))
     {
      Print("VeltranoLink: deja actif sur un autre graphique de ce terminal");
      return INIT_FAILED;
     }
   g_owns_chart = true;
   g_server_connected = (TerminalInfoInteger(TERMINAL_CONNECTED) != 0);
   DiagnoseStart();
   MathSrand((uint)(GetTickCount() ^ (uint)GetMicrosecondCount()));
   if(!EventSetMillisecondTimer(kSliceMs))
     {
      Print("VeltranoLink: minuterie indisponible, erreur ", GetLastError());
      // Given back here: the reference does not promise OnDeinit after a failed OnInit.
      GlobalVariableSet(kChartLock, 0.0);
      g_owns_chart = false;
      return INIT_FAILED;
     }
   return INIT_SUCCEEDED;
  }

void OnDeinit(const int reason)
  {
   EventKillTimer();
   CloseLink();
   if(g_owns_chart)
      GlobalVariableSet(kChartLock, 0.0);
  }

void OnTimer()
  {
   if(g_state == LINK_STOPPED)
      return;
   WatchServer();
   if(g_socket == INVALID_HANDLE)
     {
      if(GetTickCount64() >= g_next_attempt)
         Connect();
      return;
     }
   if((g_state == LINK_PAIRING || g_state == LINK_CONFIRM) && GetTickCount64() > g_pairing_deadline)
     {
      Print("VeltranoLink: appairage sans reponse, nouvelle tentative");
      DiagnosePairing("appairage sans reponse de Veltrano, nouvelle tentative");
      Retry();
      return;
     }
   Pump();
  }

//--- events (version 2) -------------------------------------------------
// The terminal calls these between two OnTimer calls, on the same thread: an event line never falls
// inside an answer.

// < {"event":"tick","offset":7200,"result":{"symbol":"XAUUSD","time":1767794401,"bid":99.99,...}}
void OnTick()
  {
   if(g_state != LINK_PAIRED || g_protocol < 2)
      return;
   MqlTick tick;
   if(!SymbolInfoTick(Symbol(), tick))
      return;
   SendEvent("tick", true, "{\"symbol\":" + JsonText(Symbol()) + "," + TickFields(tick) + "}");
  }

// < {"event":"trade","offset":7200,"result":{"what":"opened","ticket":5000001,"position":{...}}}
// < {"event":"trade","result":{"what":"closed","ticket":5000001}}
// < {"event":"trade","offset":7200,"result":{"what":"partial","ticket":5000001,"position":{...},"deal":{...}}}
// The deal's entry tells what it did: DEAL_ENTRY_IN opened the position (or, netting, added to it);
// DEAL_ENTRY_OUT and DEAL_ENTRY_OUT_BY closed it, in part while it is still open; DEAL_ENTRY_INOUT turned
// it to the other side (netting). A stop or target moved is a TRADE_TRANSACTION_POSITION.
void OnTradeTransaction(const MqlTradeTransaction &trans, const MqlTradeRequest &request, const MqlTradeResult &result)
  {
   if(g_state != LINK_PAIRED || g_protocol < 2 || trans.position == 0)
      return;
   string ticket = IntegerToString((long)trans.position);
   bool open = PositionSelectByTicket(trans.position);
   if(trans.type == TRADE_TRANSACTION_DEAL_ADD)
     {
      bool known = trans.deal != 0 && HistoryDealSelect(trans.deal);
      long entry = DEAL_ENTRY_OUT;
      if(known)
         entry = HistoryDealGetInteger(trans.deal, DEAL_ENTRY);
      else if(open)
         entry = DEAL_ENTRY_IN;
      if(!open)
        {
         // An opening already closed again is told by its closing deal.
         if(entry != DEAL_ENTRY_IN)
            SendEvent("trade", false, "{\"what\":\"closed\",\"ticket\":" + ticket + "}");
        }
      else if(entry == DEAL_ENTRY_IN)
         SendEvent("trade", true, "{\"what\":\"opened\",\"ticket\":" + ticket + ",\"position\":" + SelectedPositionJson() + "}");
      else if(entry == DEAL_ENTRY_INOUT)
         SendEvent("trade", true, "{\"what\":\"reversed\",\"ticket\":" + ticket + ",\"position\":" + SelectedPositionJson() + "}");
      else
        {
         string deal = "null";
         if(known)
            deal = DealJson(trans.deal);
         SendEvent("trade", true, "{\"what\":\"partial\",\"ticket\":" + ticket + ",\"position\":" + SelectedPositionJson() +
                   ",\"deal\":" + deal + "}");
        }
     }
   else if(trans.type == TRADE_TRANSACTION_POSITION && open)
      SendEvent("trade", true, "{\"what\":\"changed\",\"ticket\":" + ticket + ",\"position\":" + SelectedPositionJson() + "}");
  }

void SendEvent(string name, bool with_offset, string result)
  {
   string line = "{\"event\":\"" + name + "\"";
   if(with_offset)
      line += ",\"offset\":" + IntegerToString(ServerOffset());
   SendLine(line + ",\"result\":" + result + "}");
  }

//--- connection ---------------------------------------------------------

void Connect()
  {
   g_next_attempt = GetTickCount64() + kRetryMs;
   ResetLastError();
   g_socket = SocketCreate();
   if(g_socket == INVALID_HANDLE)
     {
      DiagnoseConnectError(GetLastError());
      return;
     }
   // 127.0.0.1 must be in Tools > Options > Expert Advisors > "Allow WebRequest for listed URL": the
   // terminal refuses any other address with ERR_FUNCTION_NOT_ALLOWED (4014).
   ResetLastError();
   if(!SocketConnect(g_socket, "127.0.0.1", (uint)Port, 1000))
     {
      int error = GetLastError();
      SocketClose(g_socket);
      g_socket = INVALID_HANDLE;
      DiagnoseConnectError(error);  // said once per error code; the retries stay quiet
      return;
     }
   g_pending_size = 0;
   g_nonce = NewNonce();
   if(g_nonce == "")
     {
      Retry();
      return;
     }
   g_state = LINK_PAIRING;
   DiagnosePairing("connecte, appairage en cours");
   g_pairing_deadline = GetTickCount64() + kPairingMs;
   // < {"id":0,"hello":"VeltranoLink","version":2,"nonce":"0123456789abcdef0123456789abcdef"}
   SendLine("{\"id\":0,\"hello\":\"VeltranoLink\",\"version\":" + IntegerToString(kVersion) +
            ",\"nonce\":\"" + g_nonce + "\"}");
  }

void CloseLink()
  {
   if(g_socket != INVALID_HANDLE)
      SocketClose(g_socket);
   g_socket = INVALID_HANDLE;
   g_pending_size = 0;
  }

void Retry()
  {
   CloseLink();
   g_state = LINK_IDLE;
   g_next_attempt = GetTickCount() + kRetryMs;
  }

void Stop(string why)
  {
   Print(why);
   DiagnosePairing(why);
   CloseLink();
   g_state = LINK_STOPPED;
  }

// Reads while data is ready and answers each complete line; sleeps 1 ms when idle, and hands back to
// the terminal after kSliceMs at most.
void Pump()
  {
   ulong started = GetTickCount64();
   uchar chunk[];
   while(g_socket != INVALID_HANDLE && g_state != LINK_STOPPED)
     {
      if(!SocketIsConnected(g_socket))
        {
         Lost();
         return;
        }
      uint ready = SocketIsReadable(g_socket);
      if(ready == 0)
        {
         if(GetTickCount64() - started >= (ulong)kSliceMs)
            return;
         Sleep(1);
         continue;
        }
      int wanted = (ready > (uint)kReadChunk) ? kReadChunk : (int)ready;  // no MathMin of uint and int
      ResetLastError();
      int got = SocketRead(g_socket, chunk, wanted, 100);
      if(got <= 0)
        {
         // SocketRead answers -1 also when nothing came within its timeout, and SocketIsReadable may
         // answer 1 speculatively on an empty socket: only ERR_NETSOCKET_IO_ERROR (5273), or a socket no
         // longer connected, means that the link is broken.
         if(GetLastError() == ERR_NETSOCKET_IO_ERROR || !SocketIsConnected(g_socket))
           {
            Lost();
            return;
           }
         if(GetTickCount64() - started >= (ulong)kSliceMs)
            return;
         continue;
        }
      Append(chunk, got);
      if(!TakeLines())
         return;
      if(GetTickCount64() - started >= (ulong)kSliceMs)
         return;
     }
  }

void Lost()
  {
   if(g_state == LINK_PAIRED)
      Print("VeltranoLink: connexion perdue, nouvelle tentative");
   DiagnosePairing("connexion perdue, nouvelle tentative");
   Retry();
  }

void Append(const uchar &chunk[], int count)
  {
   if(ArraySize(g_pending) < g_pending_size + count)
      ArrayResize(g_pending, g_pending_size + count, kReadChunk);
   ArrayCopy(g_pending, chunk, g_pending_size, 0, count);
   g_pending_size += count;
  }

// Cuts the buffer at line feeds; false once the connection was closed while answering.
bool TakeLines()
  {
   int start = 0;
   for(int i = 0; i < g_pending_size; i++)
     {
      if(g_pending[i] != 10)
         continue;
      int length = i - start;
      if(length > 0 && g_pending[i - 1] == 13)
         length--;
      int first = start;
      start = i + 1;
      // A count of 0 is not "nothing" for CharArrayToString (-1 is the rest of the array; 0 is not
      // documented), and an empty line carries no request anyway.
      if(length == 0)
         continue;
      HandleLine(CharArrayToString(g_pending, first, length, CP_UTF8));
      if(g_socket == INVALID_HANDLE)
         return false;
     }
   if(start > 0)
     {
      int rest = g_pending_size - start;
      if(rest > 0)
        {
         uchar tail[];
         ArrayCopy(tail, g_pending, 0, start, rest);
         ArrayCopy(g_pending, tail, 0, 0, rest);
        }
      g_pending_size = rest;
     }
   if(g_pending_size >= kMaxLine)
     {
      Print("VeltranoLink: ligne de plus de 16 Mio recue, connexion fermee");
      Retry();
      return false;
     }
   return true;
  }

bool SendLine(string line)
  {
   uchar bytes[];
   int length = StringToCharArray(line + "\n", bytes, 0, WHOLE_ARRAY, CP_UTF8) - 1;  // without the final NUL
   int sent = 0;
   ulong deadline = GetTickCount64() + 5000;
   while(sent < length)
     {
      uchar part[];
      ArrayCopy(part, bytes, 0, sent, length - sent);
      int n = SocketSend(g_socket, part, length - sent);
      if(n <= 0 || GetTickCount64() > deadline)
        {
         Retry();
         return false;
        }
      sent += n;
     }
   return true;
  }

//--- pairing ------------------------------------------------------------

bool ValidToken(string token)
  {
   if(StringLen(token) != 32)
      return false;
   for(int i = 0; i < 32; i++)
     {
      ushort c = StringGetCharacter(token, i);
      if(!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
         return false;
     }
   return true;
  }

// The nonce must never repeat and should be hard to guess, so that a proof recorded by a program on
// the port can never be replayed. MQL5 has no cryptographic random source without a DLL: the clocks, a
// counter and MathRand are hashed together with the pool of every earlier seed, so that guessing one
// nonce needs the exact microsecond of every earlier connection of this run.
string NewNonce()
  {
   g_nonce_counter++;
   string seed = IntegerToString((long)GetMicrosecondCount()) + ":" + IntegerToString((long)TimeLocal()) + ":" +
                 IntegerToString((long)g_nonce_counter) + ":" + IntegerToString(MathRand()) + ":" +
                 IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN)) + ":" + IntegerToString(ChartID());
   uchar data[], hash[];
   int length = StringToCharArray(seed, data, 0, WHOLE_ARRAY, CP_UTF8) - 1;  // without the final NUL
   int pooled = ArraySize(g_nonce_pool);
   ArrayResize(data, length + pooled);
   if(pooled > 0)
      ArrayCopy(data, g_nonce_pool, length, 0, pooled);
   if(!Sha256(data, hash))
      return "";
   ArrayCopy(g_nonce_pool, hash, 0, 0, 32);  // g_nonce_pool is dynamic: ArrayCopy sizes it
   // The nonce is a hash of the pool with one more byte, so that the pool itself is never sent.
   uchar derive[], nonce[];
   ArrayCopy(derive, hash, 0, 0, 32);
   ArrayResize(derive, 33);
   derive[32] = 1;
   if(!Sha256(derive, nonce))
      return "";
   return Hex(nonce, 16);
  }

string Hex(const uchar &bytes[], int count)
  {
   string digits = "0123456789abcdef";
   string out = "";
   for(int i = 0; i < count; i++)
     {
      out += StringSubstr(digits, bytes[i] >> 4, 1);
      out += StringSubstr(digits, bytes[i] & 0x0F, 1);
     }
   return out;
  }

// CryptEncode answers the count of bytes put in hash, 0 on failure (the error in _LastError): anything
// but the 32 bytes of a SHA-256 is no hash, and indexing it would stop the Expert Advisor.
bool Sha256(const uchar &data[], uchar &hash[])
  {
   uchar none[];
   ResetLastError();
   if(CryptEncode(CRYPT_HASH_SHA256, data, none, hash) == 32 && ArraySize(hash) == 32)
      return true;
   Print("VeltranoLink: hachage SHA-256 impossible (CryptEncode, erreur ", GetLastError(), "), nouvelle tentative");
   return false;
  }

// HMAC-SHA256 (RFC 2104) keyed with the token's 32 ASCII bytes (a key under 64 bytes is padded with
// zeros, never hashed); see the worked example of docs/terminal-link.md section 5.
string HmacHex(string key_text, string message)
  {
   uchar key[], text[], inner_pad[64], outer_pad[64];
   // The whole string is converted and its final NUL left out: the reference does not say whether the
   // count parameter counts characters or UTF-8 bytes, so StringLen is not given as a count.
   int key_length = StringToCharArray(key_text, key, 0, WHOLE_ARRAY, CP_UTF8) - 1;
   int text_length = StringToCharArray(message, text, 0, WHOLE_ARRAY, CP_UTF8) - 1;
   for(int i = 0; i < 64; i++)
     {
      uchar k = 0;  // the key block: the key's bytes, then zeros up to 64
      if(i < key_length)
         k = key[i];
      inner_pad[i] = (uchar)(k ^ 0x36);
      outer_pad[i] = (uchar)(k ^ 0x5c);
     }
   uchar inner_data[], inner_hash[];
   ArrayResize(inner_data, 64 + text_length);
   ArrayCopy(inner_data, inner_pad, 0, 0, 64);
   if(text_length > 0)
      ArrayCopy(inner_data, text, 64, 0, text_length);
   if(!Sha256(inner_data, inner_hash))
      return "";

   uchar outer_data[], mac[];
   ArrayResize(outer_data, 64 + 32);
   ArrayCopy(outer_data, outer_pad, 0, 0, 64);
   ArrayCopy(outer_data, inner_hash, 64, 0, 32);
   if(!Sha256(outer_data, mac))
      return "";
   return Hex(mac, 32);
  }

// Equal in a time that depends on the length only.
bool SameText(string a, string b)
  {
   if(StringLen(a) != StringLen(b))
      return false;
   int difference = 0;
   for(int i = 0; i < StringLen(a); i++)
      difference |= (StringGetCharacter(a, i) ^ StringGetCharacter(b, i));
   return difference == 0;
  }

// > 0	pair	2	fedcba9876543210fedcba9876543210	4da6dc01...
// Veltrano proves itself first; nothing is executed before this check passes. The version is the lower
// of ours and Veltrano's: an older Veltrano says 1 and gets version 1 byte for byte.
void HandlePair(string &fields[], int count)
  {
   long agreed = 0;
   if(count == 5)
      agreed = StringToInteger(fields[2]);
   if(count != 5 || agreed < 1 || agreed > kVersion || fields[2] != IntegerToString(agreed))
     {
      Stop("VeltranoLink: appairage refuse (version du protocole differente)");
      return;
     }
   g_veltrano_nonce = fields[3];
   string expected = HmacHex(PairingToken, "veltrano:" + g_nonce + ":" + g_veltrano_nonce);
   string proof = HmacHex(PairingToken, "expert:" + g_veltrano_nonce + ":" + g_nonce);
   if(expected == "" || proof == "")
     {
      Retry();  // this terminal could not hash: nothing is known of the peer, so try again later
      return;
     }
   if(!SameText(expected, fields[4]))
     {
      // Whoever holds the port does not know the token; retrying would only feed it nonces.
      Stop("VeltranoLink: appairage refuse (ce programme ne connait pas le jeton)");
      return;
     }
   // < {"id":0,"ok":true,"offset":7200,"result":{"proof":"1d9f...","login":5001,"server":"Veltrano-Demo","trade_mode":0,"build":4755}}
   string result = "{\"proof\":\"" + proof + "\"" +
                   ",\"login\":" + IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN)) +
                   ",\"server\":" + JsonText(AccountInfoString(ACCOUNT_SERVER)) +
                   ",\"trade_mode\":" + IntegerToString(AccountInfoInteger(ACCOUNT_TRADE_MODE)) +
                   ",\"build\":" + IntegerToString(TerminalInfoInteger(TERMINAL_BUILD));
   // The methods added to version 2 after its first Expert Advisors: Veltrano asks them only of one that
   // names them here.
   if(agreed >= 2)
      result += ",\"offers\":[\"copy_closed_rates_after\"]";
   result += "}";
   g_protocol = (int)agreed;
   g_state = LINK_CONFIRM;
   SendLine("{\"id\":0,\"ok\":true,\"offset\":" + IntegerToString(ServerOffset()) + ",\"result\":" + result + "}");
  }

//--- requests -----------------------------------------------------------

void HandleLine(string line)
  {
   string fields[];
   int count = StringSplit(line, '\t', fields);
   if(count < 2)
      return;
   string id = fields[0];
   if(id == "0")
     {
      string method = fields[1];
      if(method == "pair" && g_state == LINK_PAIRING)
         HandlePair(fields, count);
      else if(method == "paired" && g_state == LINK_CONFIRM)
        {
         g_state = LINK_PAIRED;
         Print("VeltranoLink: appaire avec Veltrano (protocole ", g_protocol, ")");
         DiagnosePairing("appaire avec Veltrano");
        }
      else if(method == "replaced")
         Stop("VeltranoLink: remplace par un autre Expert Advisor, arret des tentatives");
      return;
     }
   if(g_state != LINK_PAIRED)
      return;  // never a call before the pairing is complete

   if(g_protocol < 2)
     {
      for(int i = 2; i < count; i++)
         fields[i] = Unescape(fields[i]);
      Dispatch(id, fields, count, -1);
      return;
     }
   // > 3	1767787205000	order_send	1	XAUUSD	...   (version 2: the deadline, in UTC milliseconds, second)
   if(count < 3)
     {
      AnswerError(id, 4003);
      return;
     }
   // Counts and method names hold no backslash: unescaping every field from the method on is safe.
   for(int i = 3; i < count; i++)
      fields[i] = Unescape(fields[i]);
   long deadline = StringToInteger(fields[1]);
   if(fields[2] == "batch")
     {
      HandleBatch(id, fields, count, deadline);
      return;
     }
   string request[];
   ArrayResize(request, count - 1);
   request[0] = id;
   for(int i = 2; i < count; i++)
      request[i - 1] = fields[i];
   Dispatch(id, request, count - 1, deadline);
  }

// fields: id, method, arguments. deadline: UTC milliseconds, or -1 in version 1 (no deadline).
void Dispatch(string id, string &fields[], int count, long deadline)
  {
   string method = fields[1];
   if(method == "account_info")             AnswerOk(id, AccountJson(), false);
   else if(method == "terminal_info")       AnswerOk(id, TerminalJson(), false);
   else if(method == "symbols_get")         AnswerOk(id, SymbolsJson(), false);
   else if(method == "symbol_select")       HandleSymbolSelect(id, fields, count);
   else if(method == "symbol_info")         HandleSymbolInfo(id, fields, count);
   else if(method == "symbol_info_tick")    HandleTick(id, fields, count);
   else if(method == "positions_get")       HandlePositions(id, fields, count);
   else if(method == "copy_rates_from_pos") HandleRates(id, fields, count);
   else if(method == "copy_closed_rates_after" && g_protocol >= 2) HandleClosedRates(id, fields, count);
   else if(method == "history_deals_get")   HandleDeals(id, fields, count);
   else if(method == "symbol_session")      HandleSession(id, fields, count);
   else if(method == "calendar_events")     HandleCalendar(id, fields, count);
   else if(method == "orders_get" && g_protocol >= 2)         HandleOrders(id, fields, count);
   else if(method == "history_orders_get" && g_protocol >= 2) HandleHistoryOrders(id, fields, count);
   else if(method == "order_check")         HandleOrder(id, fields, count, true);
   else if(method == "order_send")
     {
      // < {"id":4,"ok":false,"error":[-10100,"Request expired"]}
      // Veltrano has stopped waiting: an order sent now would be one it reports as failed. Whole seconds
      // (TimeGMT) refuse up to a second early, never late.
      if(deadline >= 0 && (long)TimeGMT() >= deadline / 1000)
         Answer(id, "\"ok\":false,\"error\":[-10100,\"Request expired\"]");
      else
         HandleOrder(id, fields, count, false);
     }
   else                                     AnswerError(id, 4014);
  }

// > 1	1767787205000	batch	3	account_info	0	terminal_info	0	symbols_get	0
// Each request is its method, its count of arguments and its arguments; all are checked before any runs.
void HandleBatch(string id, string &fields[], int count, long deadline)
  {
   int n = (count >= 4) ? (int)StringToInteger(fields[3]) : -1;
   int at = 4;
   for(int i = 0; i < n && at <= count; i++)
     {
      if(at + 1 >= count)
        {
         at = count + 1;
         break;
        }
      int k = (int)StringToInteger(fields[at + 1]);
      if(k < 0)
        {
         at = count + 1;
         break;
        }
      at += 2 + k;
     }
   if(n < 0 || at != count)
     {
      AnswerError(id, 4003);
      return;
     }
   g_batching = true;
   g_batch = "";
   at = 4;
   for(int i = 0; i < n; i++)
     {
      int k = (int)StringToInteger(fields[at + 1]);
      string request[];
      ArrayResize(request, 2 + k);
      request[0] = id;
      request[1] = fields[at];
      for(int j = 0; j < k; j++)
         request[2 + j] = fields[at + 2 + j];
      Dispatch(id, request, 2 + k, deadline);
      at += 2 + k;
     }
   g_batching = false;
   string line = "{\"id\":" + id + ",\"ok\":true,\"batch\":[";
   StringAdd(line, g_batch);
   g_batch = "";
   SendLine(line + "]}");
  }

// One answer, `body` being its members after the id; inside a batch, one member of the batch's list.
void Answer(string id, string body)
  {
   if(g_batching)
     {
      if(g_batch != "")
         StringAdd(g_batch, ",");
      StringAdd(g_batch, "{" + body + "}");
      return;
     }
   SendLine("{\"id\":" + id + "," + body + "}");
  }

void AnswerOk(string id, string result, bool with_offset)
  {
   string body = "\"ok\":true";
   if(with_offset)
      body += ",\"offset\":" + IntegerToString(ServerOffset());
   Answer(id, body + ",\"result\":" + result);
  }

// < {"id":12,"ok":false,"error":[-1,"Terminal: Call failed"]} carries a pair; an MQL5 error is a number.
void AnswerError(string id, int error)
  {
   if(error == 0)
      error = 4001;
   Answer(id, "\"ok\":false,\"error\":" + IntegerToString(error));
  }

// > 1	account_info
string AccountJson()
  {
   return "{\"login\":" + IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN)) +
          ",\"trade_mode\":" + IntegerToString(AccountInfoInteger(ACCOUNT_TRADE_MODE)) +
          ",\"leverage\":" + IntegerToString(AccountInfoInteger(ACCOUNT_LEVERAGE)) +
          ",\"limit_orders\":" + IntegerToString(AccountInfoInteger(ACCOUNT_LIMIT_ORDERS)) +
          ",\"margin_so_mode\":" + IntegerToString(AccountInfoInteger(ACCOUNT_MARGIN_SO_MODE)) +
          ",\"trade_allowed\":" + JsonBool(AccountInfoInteger(ACCOUNT_TRADE_ALLOWED) != 0) +
          ",\"trade_expert\":" + JsonBool(AccountInfoInteger(ACCOUNT_TRADE_EXPERT) != 0) +
          ",\"margin_mode\":" + IntegerToString(AccountInfoInteger(ACCOUNT_MARGIN_MODE)) +
          ",\"currency_digits\":" + IntegerToString(AccountInfoInteger(ACCOUNT_CURRENCY_DIGITS)) +
          ",\"balance\":" + JsonReal(AccountInfoDouble(ACCOUNT_BALANCE)) +
          ",\"credit\":" + JsonReal(AccountInfoDouble(ACCOUNT_CREDIT)) +
          ",\"profit\":" + JsonReal(AccountInfoDouble(ACCOUNT_PROFIT)) +
          ",\"equity\":" + JsonReal(AccountInfoDouble(ACCOUNT_EQUITY)) +
          ",\"margin\":" + JsonReal(AccountInfoDouble(ACCOUNT_MARGIN)) +
          ",\"margin_free\":" + JsonReal(AccountInfoDouble(ACCOUNT_MARGIN_FREE)) +
          ",\"margin_level\":" + JsonReal(AccountInfoDouble(ACCOUNT_MARGIN_LEVEL)) +
          ",\"margin_so_call\":" + JsonReal(AccountInfoDouble(ACCOUNT_MARGIN_SO_CALL)) +
          ",\"margin_so_so\":" + JsonReal(AccountInfoDouble(ACCOUNT_MARGIN_SO_SO)) +
          ",\"name\":" + JsonText(AccountInfoString(ACCOUNT_NAME)) +
          ",\"server\":" + JsonText(AccountInfoString(ACCOUNT_SERVER)) +
          ",\"currency\":" + JsonText(AccountInfoString(ACCOUNT_CURRENCY)) +
          ",\"company\":" + JsonText(AccountInfoString(ACCOUNT_COMPANY)) + "}";
  }

// > 2	terminal_info
string TerminalJson()
  {
   return "{\"connected\":" + JsonBool(TerminalInfoInteger(TERMINAL_CONNECTED) != 0) +
          ",\"trade_allowed\":" + JsonBool(TerminalInfoInteger(TERMINAL_TRADE_ALLOWED) != 0) +
          ",\"tradeapi_disabled\":" + JsonBool(MQLInfoInteger(MQL_TRADE_ALLOWED) == 0) +
          ",\"build\":" + IntegerToString(TerminalInfoInteger(TERMINAL_BUILD)) +
          ",\"maxbars\":" + IntegerToString(TerminalInfoInteger(TERMINAL_MAXBARS)) +
          ",\"ping_last\":" + IntegerToString(TerminalInfoInteger(TERMINAL_PING_LAST)) +
          ",\"company\":" + JsonText(TerminalInfoString(TERMINAL_COMPANY)) +
          ",\"name\":" + JsonText(TerminalInfoString(TERMINAL_NAME)) +
          ",\"language\":" + JsonText(TerminalInfoString(TERMINAL_LANGUAGE)) +
          ",\"path\":" + JsonText(TerminalInfoString(TERMINAL_PATH)) +
          ",\"data_path\":" + JsonText(TerminalInfoString(TERMINAL_DATA_PATH)) + "}";
  }

// > 3	symbols_get
string SymbolsJson()
  {
   string out = "[";
   int total = SymbolsTotal(false);
   for(int i = 0; i < total; i++)
     {
      string name = SymbolName(i, false);
      if(i > 0)
         StringAdd(out, ",");
      StringAdd(out, "{\"name\":" + JsonText(name) +
                ",\"visible\":" + JsonBool(SymbolInfoInteger(name, SYMBOL_VISIBLE) != 0) + "}");
     }
   return out + "]";
  }

// > 4	symbol_select	XAUUSD	1
void HandleSymbolSelect(string id, string &fields[], int count)
  {
   if(count != 4)
     {
      AnswerError(id, 4003);
      return;
     }
   ResetLastError();
   if(SymbolSelect(fields[2], fields[3] == "1"))
      AnswerOk(id, "true", false);
   else
      AnswerError(id, GetLastError());
  }

// > 5	symbol_info	XAUUSD
void HandleSymbolInfo(string id, string &fields[], int count)
  {
   if(count != 3)
     {
      AnswerError(id, 4003);
      return;
     }
   string name = fields[2];
   long select = 0;
   ResetLastError();
   if(!SymbolInfoInteger(name, SYMBOL_SELECT, select))
     {
      AnswerError(id, GetLastError());
      return;
     }
   string result = "{\"name\":" + JsonText(name) +
                   ",\"visible\":" + JsonBool(SymbolInfoInteger(name, SYMBOL_VISIBLE) != 0) +
                   ",\"select\":" + JsonBool(select != 0) +
                   ",\"point\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_POINT)) +
                   ",\"digits\":" + IntegerToString(SymbolInfoInteger(name, SYMBOL_DIGITS)) +
                   ",\"spread\":" + IntegerToString(SymbolInfoInteger(name, SYMBOL_SPREAD)) +
                   ",\"trade_tick_size\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_TRADE_TICK_SIZE)) +
                   ",\"trade_tick_value\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_TRADE_TICK_VALUE)) +
                   ",\"trade_contract_size\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_TRADE_CONTRACT_SIZE)) +
                   ",\"trade_stops_level\":" + IntegerToString(SymbolInfoInteger(name, SYMBOL_TRADE_STOPS_LEVEL)) +
                   ",\"trade_freeze_level\":" + IntegerToString(SymbolInfoInteger(name, SYMBOL_TRADE_FREEZE_LEVEL)) +
                   ",\"volume_min\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_VOLUME_MIN)) +
                   ",\"volume_max\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_VOLUME_MAX)) +
                   ",\"volume_step\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_VOLUME_STEP)) +
                   ",\"volume_limit\":" + JsonReal(SymbolInfoDouble(name, SYMBOL_VOLUME_LIMIT)) +
                   ",\"trade_mode\":" + IntegerToString(SymbolInfoInteger(name, SYMBOL_TRADE_MODE)) +
                   ",\"trade_exemode\":" + IntegerToString(SymbolInfoInteger(name, SYMBOL_TRADE_EXEMODE)) +
                   ",\"filling_mode\":" + IntegerToString(SymbolInfoInteger(name, SYMBOL_FILLING_MODE)) +
                   ",\"currency_base\":" + JsonText(SymbolInfoString(name, SYMBOL_CURRENCY_BASE)) +
                   ",\"currency_profit\":" + JsonText(SymbolInfoString(name, SYMBOL_CURRENCY_PROFIT)) + "}";
   AnswerOk(id, result, false);
  }

// > 6	symbol_info_tick	XAUUSD
void HandleTick(string id, string &fields[], int count)
  {
   if(count != 3)
     {
      AnswerError(id, 4003);
      return;
     }
   MqlTick tick;
   ResetLastError();
   if(!SymbolInfoTick(fields[2], tick))
     {
      AnswerError(id, GetLastError());
      return;
     }
   AnswerOk(id, "{" + TickFields(tick) + "}", true);
  }

string TickFields(MqlTick &tick)
  {
   return "\"time\":" + IntegerToString((long)tick.time) +
          ",\"bid\":" + JsonReal(tick.bid) + ",\"ask\":" + JsonReal(tick.ask) +
          ",\"last\":" + JsonReal(tick.last) + ",\"volume\":" + JsonReal((double)tick.volume) +
          ",\"time_msc\":" + IntegerToString(tick.time_msc);
  }

// The position selected by PositionGetTicket or PositionSelectByTicket.
string SelectedPositionJson()
  {
   return "{\"ticket\":" + IntegerToString(PositionGetInteger(POSITION_TICKET)) +
          ",\"time\":" + IntegerToString(PositionGetInteger(POSITION_TIME)) +
          ",\"type\":" + IntegerToString(PositionGetInteger(POSITION_TYPE)) +
          ",\"magic\":" + IntegerToString(PositionGetInteger(POSITION_MAGIC)) +
          ",\"identifier\":" + IntegerToString(PositionGetInteger(POSITION_IDENTIFIER)) +
          ",\"reason\":" + IntegerToString(PositionGetInteger(POSITION_REASON)) +
          ",\"volume\":" + JsonReal(PositionGetDouble(POSITION_VOLUME)) +
          ",\"price_open\":" + JsonReal(PositionGetDouble(POSITION_PRICE_OPEN)) +
          ",\"sl\":" + JsonReal(PositionGetDouble(POSITION_SL)) +
          ",\"tp\":" + JsonReal(PositionGetDouble(POSITION_TP)) +
          ",\"price_current\":" + JsonReal(PositionGetDouble(POSITION_PRICE_CURRENT)) +
          ",\"swap\":" + JsonReal(PositionGetDouble(POSITION_SWAP)) +
          ",\"profit\":" + JsonReal(PositionGetDouble(POSITION_PROFIT)) +
          ",\"symbol\":" + JsonText(PositionGetString(POSITION_SYMBOL)) +
          ",\"comment\":" + JsonText(PositionGetString(POSITION_COMMENT)) + "}";
  }

// > 11	positions_get	ticket	5000001   (also: no argument, or "symbol" TAB name)
void HandlePositions(string id, string &fields[], int count)
  {
   string out = "[";
   if(count == 4 && fields[2] == "ticket")
     {
      if(PositionSelectByTicket((ulong)StringToInteger(fields[3])))
         StringAdd(out, SelectedPositionJson());
     }
   else if(count == 2 || (count == 4 && fields[2] == "symbol"))
     {
      bool first = true;
      int total = PositionsTotal();
      for(int i = 0; i < total; i++)
        {
         if(PositionGetTicket(i) == 0)
            continue;
         if(count == 4 && PositionGetString(POSITION_SYMBOL) != fields[3])
            continue;
         if(!first)
            StringAdd(out, ",");
         StringAdd(out, SelectedPositionJson());
         first = false;
        }
     }
   else
     {
      AnswerError(id, 4003);
      return;
     }
   AnswerOk(id, out + "]", true);
  }

// > 7	copy_rates_from_pos	XAUUSD	5	0	2
void HandleRates(string id, string &fields[], int count)
  {
   if(count != 6)
     {
      AnswerError(id, 4003);
      return;
     }
   MqlRates rates[];
   ArraySetAsSeries(rates, false);  // oldest first
   ResetLastError();
   int n = CopyRates(fields[2], (ENUM_TIMEFRAMES)StringToInteger(fields[3]), (int)StringToInteger(fields[4]),
                     (int)StringToInteger(fields[5]), rates);
   if(n < 0)
     {
      AnswerError(id, GetLastError());
      return;
     }
   AnswerOk(id, RatesJson(rates, 0, n), true);
  }

// The bars rates[from] to rates[to - 1] as a list of [time, open, high, low, close, tick_volume, spread,
// real_volume].
string RatesJson(const MqlRates &rates[], int from, int to)
  {
   string out = "[";
   for(int i = from; i < to; i++)
     {
      if(i > from)
         StringAdd(out, ",");
      StringAdd(out, "[" + IntegerToString((long)rates[i].time) + "," + JsonReal(rates[i].open) + "," +
                JsonReal(rates[i].high) + "," + JsonReal(rates[i].low) + "," + JsonReal(rates[i].close) + "," +
                IntegerToString(rates[i].tick_volume) + "," + IntegerToString(rates[i].spread) + "," +
                IntegerToString(rates[i].real_volume) + "]");
     }
   return out + "]";
  }

// Moves the history epoch on when the terminal's link to its trade server drops or comes back.
void WatchServer()
  {
   bool connected = (TerminalInfoInteger(TERMINAL_CONNECTED) != 0);
   if(connected != g_server_connected)
     {
      g_server_connected = connected;
      g_history_epoch++;
     }
  }

// > 7	1767787205000	copy_closed_rates_after	XAUUSD	5	1767794100	220	1
// < {"id":7,"ok":true,"offset":7200,"result":{"bars":[],"later_only":true,"window":1,"epoch":1}}
// Arguments: symbol, timeframe, the open time of the caller's newest bar (trade-server time, -1 for
// none), count, the caller's epoch. The window is CopyRates(symbol, timeframe, 1, count); only the bars
// after the caller's go out when its newest bar is the one just before them, in the current epoch, with
// the trade server connected; otherwise the whole window.
void HandleClosedRates(string id, string &fields[], int count)
  {
   if(count != 7 || StringToInteger(fields[5]) < 1)
     {
      AnswerError(id, 4003);
      return;
     }
   WatchServer();
   MqlRates rates[];
   ArraySetAsSeries(rates, false);  // oldest first
   ResetLastError();
   int n = CopyRates(fields[2], (ENUM_TIMEFRAMES)StringToInteger(fields[3]), 1, (int)StringToInteger(fields[5]), rates);
   if(n < 0)
     {
      AnswerError(id, GetLastError());
      return;
     }
   long after = StringToInteger(fields[4]);
   int first = n;
   while(first > 0 && (long)rates[first - 1].time > after)
      first--;
   bool later_only = g_server_connected && StringToInteger(fields[6]) == g_history_epoch && first > 0 &&
                     (long)rates[first - 1].time == after;
   if(!later_only)
      first = 0;
   string result = "{\"bars\":" + RatesJson(rates, first, n) + ",\"later_only\":" + (later_only ? "true" : "false") +
                   ",\"window\":" + IntegerToString(n) + ",\"epoch\":" + IntegerToString(g_history_epoch) + "}";
   AnswerOk(id, result, true);
  }

// > 8	history_deals_get	1767790800	1767794400   (bounds already in trade-server time)
void HandleDeals(string id, string &fields[], int count)
  {
   if(count != 4)
     {
      AnswerError(id, 4003);
      return;
     }
   ResetLastError();
   if(!HistorySelect((datetime)StringToInteger(fields[2]), (datetime)StringToInteger(fields[3])))
     {
      AnswerError(id, GetLastError());
      return;
     }
   string out = "[";
   int total = HistoryDealsTotal();
   bool first = true;
   for(int i = 0; i < total; i++)
     {
      ulong ticket = HistoryDealGetTicket(i);
      if(ticket == 0)
         continue;
      if(!first)
         StringAdd(out, ",");
      first = false;
      StringAdd(out, DealJson(ticket));
     }
   AnswerOk(id, out + "]", true);
  }

// One deal of the selection, as history_deals_get lists it.
string DealJson(ulong ticket)
  {
   return "{\"ticket\":" + IntegerToString((long)ticket) +
          ",\"order\":" + IntegerToString(HistoryDealGetInteger(ticket, DEAL_ORDER)) +
          ",\"time\":" + IntegerToString(HistoryDealGetInteger(ticket, DEAL_TIME)) +
          ",\"type\":" + IntegerToString(HistoryDealGetInteger(ticket, DEAL_TYPE)) +
          ",\"entry\":" + IntegerToString(HistoryDealGetInteger(ticket, DEAL_ENTRY)) +
          ",\"magic\":" + IntegerToString(HistoryDealGetInteger(ticket, DEAL_MAGIC)) +
          ",\"position_id\":" + IntegerToString(HistoryDealGetInteger(ticket, DEAL_POSITION_ID)) +
          ",\"reason\":" + IntegerToString(HistoryDealGetInteger(ticket, DEAL_REASON)) +
          ",\"volume\":" + JsonReal(HistoryDealGetDouble(ticket, DEAL_VOLUME)) +
          ",\"price\":" + JsonReal(HistoryDealGetDouble(ticket, DEAL_PRICE)) +
          ",\"commission\":" + JsonReal(HistoryDealGetDouble(ticket, DEAL_COMMISSION)) +
          ",\"swap\":" + JsonReal(HistoryDealGetDouble(ticket, DEAL_SWAP)) +
          ",\"profit\":" + JsonReal(HistoryDealGetDouble(ticket, DEAL_PROFIT)) +
          ",\"fee\":" + JsonReal(HistoryDealGetDouble(ticket, DEAL_FEE)) +
          ",\"symbol\":" + JsonText(HistoryDealGetString(ticket, DEAL_SYMBOL)) +
          ",\"comment\":" + JsonText(HistoryDealGetString(ticket, DEAL_COMMENT)) + "}";
  }

// > 13	1767787205000	symbol_session	XAUUSD
// < {"id":13,"ok":true,"offset":7200,"result":{"time":1767794400,"sessions":[[0,86400,86400],...]}}
// Each trading session of the week as the terminal gives it, [day, from, to]: day 0 Sunday to 6 Saturday,
// from and to in seconds since that day's 00:00 in trade-server time, with the trade server's time now;
// Veltrano works out from them whether the market is open and when it opens next.
void HandleSession(string id, string &fields[], int count)
  {
   if(count != 3)
     {
      AnswerError(id, 4003);
      return;
     }
   string name = fields[2];
   long select = 0;
   ResetLastError();
   if(!SymbolInfoInteger(name, SYMBOL_SELECT, select))
     {
      AnswerError(id, GetLastError());
      return;
     }
   string out = "";
   for(int day = 0; day < 7; day++)
     {
      // A broker gives a few sessions a day; 32 bounds a terminal that would answer true for ever.
      for(uint index = 0; index < 32; index++)
        {
         datetime from = 0;
         datetime to = 0;
         if(!SymbolInfoSessionTrade(name, (ENUM_DAY_OF_WEEK)day, index, from, to))
            break;
         if(out != "")
            StringAdd(out, ",");
         StringAdd(out, "[" + IntegerToString(day) + "," + IntegerToString((long)from) + "," + IntegerToString((long)to) + "]");
        }
     }
   AnswerOk(id, "{\"time\":" + IntegerToString((long)TimeTradeServer()) + ",\"sessions\":[" + out + "]}", true);
  }

// > 5	1767787205000	calendar_events	1767794400	1767880800	3	EUR,USD   (bounds already in trade-server time)
// < {"id":5,"ok":true,"offset":7200,"result":[{"name":"Nonfarm Payrolls","currency":"USD","time":1767798000,"importance":3}]}
// The span's values are read whole, then each is kept when its event is important enough and its
// country's currency is one asked for (an empty list asks for all).
void HandleCalendar(string id, string &fields[], int count)
  {
   if(count != 6)
     {
      AnswerError(id, 4003);
      return;
     }
   MqlCalendarValue values[];
   ResetLastError();
   if(!CalendarValueHistory(values, (datetime)StringToInteger(fields[2]), (datetime)StringToInteger(fields[3])))
     {
      AnswerError(id, GetLastError());
      return;
     }
   long least = StringToInteger(fields[4]);
   string wanted = Unescape(fields[5]);
   string listed = "," + wanted + ",";
   string out = "[";
   bool first = true;
   int total = ArraySize(values);
   for(int i = 0; i < total; i++)
     {
      MqlCalendarEvent event;
      MqlCalendarCountry country;
      ResetLastError();
      if(!CalendarEventById(values[i].event_id, event) || !CalendarCountryById((long)event.country_id, country))
        {
         AnswerError(id, GetLastError());
         return;
        }
      if((long)event.importance < least)
         continue;
      if(wanted != "" && StringFind(listed, "," + country.currency + ",") < 0)
         continue;
      if(!first)
         StringAdd(out, ",");
      first = false;
      StringAdd(out, "{\"name\":" + JsonText(event.name) + ",\"currency\":" + JsonText(country.currency) +
                ",\"time\":" + IntegerToString((long)values[i].time) +
                ",\"importance\":" + IntegerToString((long)event.importance) + "}");
     }
   AnswerOk(id, out + "]", true);
  }

//--- pending orders (version 2) -----------------------------------------

// The order selected by OrderGetTicket or OrderSelect. Times are trade-server time; 0 is "none".
string SelectedOrderJson()
  {
   return "{\"ticket\":" + IntegerToString(OrderGetInteger(ORDER_TICKET)) +
          ",\"time_setup\":" + IntegerToString(OrderGetInteger(ORDER_TIME_SETUP)) +
          ",\"time_done\":" + IntegerToString(OrderGetInteger(ORDER_TIME_DONE)) +
          ",\"time_expiration\":" + IntegerToString(OrderGetInteger(ORDER_TIME_EXPIRATION)) +
          ",\"type\":" + IntegerToString(OrderGetInteger(ORDER_TYPE)) +
          ",\"type_time\":" + IntegerToString(OrderGetInteger(ORDER_TYPE_TIME)) +
          ",\"type_filling\":" + IntegerToString(OrderGetInteger(ORDER_TYPE_FILLING)) +
          ",\"state\":" + IntegerToString(OrderGetInteger(ORDER_STATE)) +
          ",\"magic\":" + IntegerToString(OrderGetInteger(ORDER_MAGIC)) +
          ",\"position_id\":" + IntegerToString(OrderGetInteger(ORDER_POSITION_ID)) +
          ",\"reason\":" + IntegerToString(OrderGetInteger(ORDER_REASON)) +
          ",\"volume_initial\":" + JsonReal(OrderGetDouble(ORDER_VOLUME_INITIAL)) +
          ",\"volume_current\":" + JsonReal(OrderGetDouble(ORDER_VOLUME_CURRENT)) +
          ",\"price_open\":" + JsonReal(OrderGetDouble(ORDER_PRICE_OPEN)) +
          ",\"sl\":" + JsonReal(OrderGetDouble(ORDER_SL)) +
          ",\"tp\":" + JsonReal(OrderGetDouble(ORDER_TP)) +
          ",\"price_current\":" + JsonReal(OrderGetDouble(ORDER_PRICE_CURRENT)) +
          ",\"symbol\":" + JsonText(OrderGetString(ORDER_SYMBOL)) +
          ",\"comment\":" + JsonText(OrderGetString(ORDER_COMMENT)) + "}";
  }

// > 5	1767787205000	orders_get   (also: "symbol" TAB name, or "ticket" TAB number)
void HandleOrders(string id, string &fields[], int count)
  {
   string out = "[";
   if(count == 4 && fields[2] == "ticket")
     {
      if(OrderSelect((ulong)StringToInteger(fields[3])))
         StringAdd(out, SelectedOrderJson());
     }
   else if(count == 2 || (count == 4 && fields[2] == "symbol"))
     {
      bool first = true;
      int total = OrdersTotal();
      for(int i = 0; i < total; i++)
        {
         if(OrderGetTicket(i) == 0)
            continue;
         if(count == 4 && OrderGetString(ORDER_SYMBOL) != fields[3])
            continue;
         if(!first)
            StringAdd(out, ",");
         StringAdd(out, SelectedOrderJson());
         first = false;
        }
     }
   else
     {
      AnswerError(id, 4003);
      return;
     }
   AnswerOk(id, out + "]", true);
  }

// > 7	1767787205000	history_orders_get	1767790800	1767794400   (bounds in trade-server time)
void HandleHistoryOrders(string id, string &fields[], int count)
  {
   if(count != 4)
     {
      AnswerError(id, 4003);
      return;
     }
   ResetLastError();
   if(!HistorySelect((datetime)StringToInteger(fields[2]), (datetime)StringToInteger(fields[3])))
     {
      AnswerError(id, GetLastError());
      return;
     }
   string out = "[";
   int total = HistoryOrdersTotal();
   bool first = true;
   for(int i = 0; i < total; i++)
     {
      ulong ticket = HistoryOrderGetTicket(i);
      if(ticket == 0)
         continue;
      if(!first)
         StringAdd(out, ",");
      first = false;
      StringAdd(out, "{\"ticket\":" + IntegerToString((long)ticket) +
                ",\"time_setup\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_TIME_SETUP)) +
                ",\"time_done\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_TIME_DONE)) +
                ",\"time_expiration\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_TIME_EXPIRATION)) +
                ",\"type\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_TYPE)) +
                ",\"type_time\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_TYPE_TIME)) +
                ",\"type_filling\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_TYPE_FILLING)) +
                ",\"state\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_STATE)) +
                ",\"magic\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_MAGIC)) +
                ",\"position_id\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_POSITION_ID)) +
                ",\"reason\":" + IntegerToString(HistoryOrderGetInteger(ticket, ORDER_REASON)) +
                ",\"volume_initial\":" + JsonReal(HistoryOrderGetDouble(ticket, ORDER_VOLUME_INITIAL)) +
                ",\"volume_current\":" + JsonReal(HistoryOrderGetDouble(ticket, ORDER_VOLUME_CURRENT)) +
                ",\"price_open\":" + JsonReal(HistoryOrderGetDouble(ticket, ORDER_PRICE_OPEN)) +
                ",\"sl\":" + JsonReal(HistoryOrderGetDouble(ticket, ORDER_SL)) +
                ",\"tp\":" + JsonReal(HistoryOrderGetDouble(ticket, ORDER_TP)) +
                ",\"price_current\":" + JsonReal(HistoryOrderGetDouble(ticket, ORDER_PRICE_CURRENT)) +
                ",\"symbol\":" + JsonText(HistoryOrderGetString(ticket, ORDER_SYMBOL)) +
                ",\"comment\":" + JsonText(HistoryOrderGetString(ticket, ORDER_COMMENT)) + "}");
     }
   AnswerOk(id, out + "]", true);
  }

// > 9	order_check	1	XAUUSD	0.1	0	100	99.5	101	20	750024	Veltrano manual trade	0	1	0
// > 10	order_send	...   The request goes to the terminal exactly as Veltrano prepared it. Version 2 adds
// `order` and `expiration` (trade-server time) when either is not 0: a pending order's change or removal,
// or an expiry.
void HandleOrder(string id, string &fields[], int count, bool check_only)
  {
   if(count != 15 && (g_protocol < 2 || count != 17))
     {
      AnswerError(id, 4003);
      return;
     }
   MqlTradeRequest request;
   ZeroMemory(request);
   request.action       = (ENUM_TRADE_REQUEST_ACTIONS)StringToInteger(fields[2]);
   request.symbol       = fields[3];
   request.volume       = StringToDouble(fields[4]);
   request.type         = (ENUM_ORDER_TYPE)StringToInteger(fields[5]);
   request.price        = StringToDouble(fields[6]);
   request.sl           = StringToDouble(fields[7]);
   request.tp           = StringToDouble(fields[8]);
   request.deviation    = (ulong)StringToInteger(fields[9]);
   request.magic        = (ulong)StringToInteger(fields[10]);
   request.comment      = fields[11];
   request.type_time    = (ENUM_ORDER_TYPE_TIME)StringToInteger(fields[12]);
   request.type_filling = (ENUM_ORDER_TYPE_FILLING)StringToInteger(fields[13]);
   request.position     = (ulong)StringToInteger(fields[14]);
   if(count == 17)
     {
      request.order      = (ulong)StringToInteger(fields[15]);
      request.expiration = (datetime)StringToInteger(fields[16]);
     }

   ResetLastError();
   if(check_only)
     {
      MqlTradeCheckResult check;
      ZeroMemory(check);
      bool passed = OrderCheck(request, check);
      if(!passed && check.retcode == 0)
        {
         AnswerError(id, GetLastError());
         return;
        }
      AnswerOk(id, "{\"retcode\":" + IntegerToString(check.retcode) +
               ",\"balance\":" + JsonReal(check.balance) + ",\"equity\":" + JsonReal(check.equity) +
               ",\"profit\":" + JsonReal(check.profit) + ",\"margin\":" + JsonReal(check.margin) +
               ",\"margin_free\":" + JsonReal(check.margin_free) +
               ",\"margin_level\":" + JsonReal(check.margin_level) +
               ",\"comment\":" + JsonText(check.comment) + "}", false);
      return;
     }
   MqlTradeResult result;
   ZeroMemory(result);
   bool sent = OrderSend(request, result);
   if(!sent && result.retcode == 0)
     {
      AnswerError(id, GetLastError());
      return;
     }
   AnswerOk(id, "{\"retcode\":" + IntegerToString(result.retcode) +
            ",\"deal\":" + IntegerToString((long)result.deal) + ",\"order\":" + IntegerToString((long)result.order) +
            ",\"volume\":" + JsonReal(result.volume) + ",\"price\":" + JsonReal(result.price) +
            ",\"bid\":" + JsonReal(result.bid) + ",\"ask\":" + JsonReal(result.ask) +
            ",\"comment\":" + JsonText(result.comment) +
            ",\"request_id\":" + IntegerToString(result.request_id) +
            ",\"retcode_external\":" + IntegerToString(result.retcode_external) + "}", false);
  }

//--- the first-run diagnostic -------------------------------------------
// Printed in the Experts tab and kept in MQL5\Files\VeltranoLink-diagnostic.txt, rewritten at every change,
// for the user to join to a report. It never holds the token or a proof.

void DiagnoseStart()
  {
   Print("VeltranoLink: build ", TerminalInfoInteger(TERMINAL_BUILD), ", compte ", AccountInfoInteger(ACCOUNT_LOGIN),
         " sur ", AccountInfoString(ACCOUNT_SERVER), " (", TradeModeName(), "), Algo Trading ",
         OnOff(TerminalInfoInteger(TERMINAL_TRADE_ALLOWED) != 0), ", port ", Port);
   WriteDiagnostic();
  }

string TradeModeName()
  {
   long mode = AccountInfoInteger(ACCOUNT_TRADE_MODE);
   return (mode == 0) ? "demo" : ((mode == 1) ? "concours" : "reel");
  }

// Read again at every rewrite: a terminal that logs in to its account after the start shows it.
string DiagnosticHeader()
  {
   return "terminal: build " + IntegerToString(TerminalInfoInteger(TERMINAL_BUILD)) + "\r\n" +
          "compte " + IntegerToString(AccountInfoInteger(ACCOUNT_LOGIN)) + " sur " + AccountInfoString(ACCOUNT_SERVER) +
          ", mode " + TradeModeName() + " (" + IntegerToString(AccountInfoInteger(ACCOUNT_TRADE_MODE)) + ")\r\n" +
          "Algo Trading du terminal: " + OnOff(TerminalInfoInteger(TERMINAL_TRADE_ALLOWED) != 0) +
          ", trading autorise pour cet Expert Advisor: " + OnOff(MQLInfoInteger(MQL_TRADE_ALLOWED) != 0) + "\r\n" +
          "port " + IntegerToString(Port) + "\r\n";
  }

string OnOff(bool on)
  {
   return on ? "active" : "desactive";
  }

// The first time a connection attempt fails with this code: the code and what to do about it.
void DiagnoseConnectError(int error)
  {
   string code = IntegerToString(error);
   if(StringFind(g_diag_codes, ";" + code + ";") >= 0)
      return;
   g_diag_codes += code + ";";
   string hint = "erreur inattendue du terminal (liste des erreurs d'execution MQL5)";
   if(error == 4014)
      hint = "127.0.0.1 n'est pas dans la liste des adresses autorisees: Outils > Options > Expert Advisors, cochez \"Autoriser WebRequest pour les URL listees\" et ajoutez 127.0.0.1";
   else if(error == 5272)
      hint = "Veltrano n'ecoute pas sur ce port: demarrez Veltrano avec le lien terminal (VELTRANO_MT5_TERMINAL=link) et verifiez le port";
   else if(error == 5270 || error == 5271)
      hint = "le terminal n'ouvre plus de socket: retirez d'autres Expert Advisors qui en utilisent";
   string line = "connexion a 127.0.0.1:" + IntegerToString(Port) + " impossible, erreur " + code + ": " + hint;
   Print("VeltranoLink: ", line);
   g_diag_errors += line + "\r\n";
   WriteDiagnostic();
  }

void DiagnosePairing(string state)
  {
   if(state == g_diag_pairing)
      return;
   g_diag_pairing = state;
   WriteDiagnostic();
  }

void WriteDiagnostic()
  {
   string text = "VeltranoLink: diagnostic (a joindre a un rapport; le jeton n'y figure pas)\r\n" + DiagnosticHeader() +
                 g_diag_errors + "appairage: " + g_diag_pairing + "\r\n";
   int handle = FileOpen(kDiagnosticFile, FILE_WRITE | FILE_BIN);
   if(handle == INVALID_HANDLE)
      return;  // the diagnostic is a help: its absence must not stop the link
   uchar bytes[];
   int length = StringToCharArray(text, bytes, 0, WHOLE_ARRAY, CP_UTF8) - 1;  // without the final NUL
   if(length > 0)
      FileWriteArray(handle, bytes, 0, length);
   FileClose(handle);
  }

//--- texts --------------------------------------------------------------

// Trade-server time minus UTC, to the nearest quarter hour (the two clocks are read a moment apart).
long ServerOffset()
  {
   long raw = (long)TimeTradeServer() - (long)TimeGMT();
   long quarter = 900;
   long rounded = (long)MathRound((double)raw / quarter) * quarter;
   return rounded;
  }

// Request arguments escape a backslash, a tab, a line feed and a carriage return.
string Unescape(string text)
  {
   if(StringFind(text, "\\") < 0)
      return text;
   string out = "";
   int length = StringLen(text);
   for(int i = 0; i < length; i++)
     {
      ushort c = StringGetCharacter(text, i);
      if(c == '\\' && i + 1 < length)
        {
         ushort next = StringGetCharacter(text, ++i);
         if(next == 't')
            out += "\t";
         else if(next == 'n')
            out += "\n";
         else if(next == 'r')
            out += "\r";
         else
            out += ShortToString(next);
         continue;
        }
      out += ShortToString(c);
     }
   return out;
  }

string JsonText(string text)
  {
   string out = "\"";
   int length = StringLen(text);
   for(int i = 0; i < length; i++)
     {
      ushort c = StringGetCharacter(text, i);
      if(c == '"')
         out += "\\\"";
      else if(c == '\\')
         out += "\\\\";
      else if(c < 0x20)
         out += StringFormat("\\u%04x", c);
      else
         out += ShortToString(c);
     }
   return out + "\"";
  }

string JsonBool(bool value)
  {
   return value ? "true" : "false";
  }

// A JSON number that reads back to the same double: the fewest decimals that do (prices and money need
// few, so the answers read as in the transcript: 99.98, 10000.0, 0.00001), else the exponent form with 17
// significant digits, which always does. The first fixed form that reads back never ends in a 0 after
// its first decimal, since one decimal fewer would then have read back too. NaN and infinities become
// null (the field's default).
string JsonReal(double value)
  {
   if(!MathIsValidNumber(value))
      return "null";
   for(int digits = 1; digits <= 16; digits++)
     {
      string fixed = DoubleToString(value, digits);
      if(StringToDouble(fixed) == value)
         return fixed;
     }
   return DoubleToString(value, -16);
  }
//+------------------------------------------------------------------+
