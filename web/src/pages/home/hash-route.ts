// Hash routing of the home window: the whole route, its query included, lives after the "#"
// ("#/meetings/<id>?finishing=1"). The route's path is what the router matches; its query is what
// the page reads as its search. Keeping the query inside the hash means that leaving the route
// also leaves its query, so a later "/meetings/<id>" is not read as still finishing.
import { useSyncExternalStore } from "react";

function subscribe(callback: () => void): () => void {
  window.addEventListener("hashchange", callback);
  return () => window.removeEventListener("hashchange", callback);
}

/** The route after "#", with a leading "/" and its query. */
function hashRoute(): string {
  return "/" + window.location.hash.replace(/^#?\/?/, "");
}

export function routePath(): string {
  const route = hashRoute();
  const q = route.indexOf("?");
  return q < 0 ? route : route.slice(0, q);
}

export function routeSearch(): string {
  const route = hashRoute();
  const q = route.indexOf("?");
  return q < 0 ? "" : route.slice(q + 1);
}

/** Goes to a route ("/meetings/<id>?finishing=1"), query and all, after the "#". */
export function navigateRoute(to: string, options: { replace?: boolean } = {}): void {
  const oldURL = window.location.href;
  const url = new URL(oldURL);
  url.hash = "/" + to.replace(/^#?\/?/, "");
  const newURL = url.href;
  if (newURL === oldURL) return;
  window.history[options.replace ? "replaceState" : "pushState"](null, "", newURL);
  window.dispatchEvent(new HashChangeEvent("hashchange", { oldURL, newURL }));
}

/** The router's location hook: the route's path and the navigation above. */
export function useRouteLocation(): [string, typeof navigateRoute] {
  return [useSyncExternalStore(subscribe, routePath, () => "/"), navigateRoute];
}
useRouteLocation.hrefs = (href: string) => "#" + href;

/** The router's search hook: the route's query, without "?". */
export function useRouteSearch(): string {
  return useSyncExternalStore(subscribe, routeSearch, () => "");
}
