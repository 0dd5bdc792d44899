// The terminal's own events: with a terminal that tells its trades and ticks (an Expert Advisor of
// protocol 2 on the link), the page waits on terminal_events and refreshes as soon as one arrives, so the
// positions and prices follow the terminal rather than the polling rhythm alone. Polling goes on beside
// it, and alone with a terminal that tells nothing (an older Expert Advisor, MT4, the simulator).
'use strict';

(function (V) {
  V.EVENT_WAIT_MS = 20000;      // longest wait of one call; the program answers at once on an event
  V.EVENT_RETRY_MS = 5000;      // without events, how soon to ask again (an Expert Advisor may pair meanwhile)
  V.EVENT_PAUSE_MS = 1000;      // after an answer that came at once with no news (the program is busy)

  let generation = 0;

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function follow(mine) {
    let seen = null;
    while (mine === generation) {
      const asked = Date.now();
      let answer = null;
      try {
        answer = await V.api('terminal_events', seen === null ? [-1, 0] : [seen.seq, V.EVENT_WAIT_MS]);
      } catch (e) {
        answer = null;  // the refresh says what is wrong with the transport; this only waits less
      }
      if (mine !== generation) return;
      if (!answer || answer.events !== true) {
        seen = null;
        await pause(V.EVENT_RETRY_MS);
        continue;
      }
      if (seen !== null && answer.seq !== seen.seq) {
        if (answer.trades !== seen.trades) V.refreshSoon();
        else V.refreshOnTick();
      } else if (seen !== null && Date.now() - asked < 200) {
        await pause(V.EVENT_PAUSE_MS);
      }
      seen = answer;
    }
  }

  // Starts following the session's events (the previous follower stops); stop ends it.
  V.terminalEvents = {
    start() { follow(++generation); },
    stop() { generation++; },
  };
})(window.Veltrano);
