// Stand-in page script used when the program is built without the front end: it only tells the
// native side that the page is ready, so the windows and the bridge can still be exercised.
const ipc = window.__VIREL_IPC__;
if (ipc) ipc.ready();
