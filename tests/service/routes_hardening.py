"""Test helpers for the client's defences against hostile servers.

  ANY  /__test/redirect_away    ?to=URL&status=302: a redirect to any absolute URL (another host,
                                port or scheme), whatever the method
"""

from aiohttp import web


async def redirect_away(request):
    await request.read()
    target = request.query.get("to", "")
    code = int(request.query.get("status", "302"))
    return web.Response(status=code, headers={"Location": target})


def register(app, state):
    app.router.add_route("*", "/__test/redirect_away", redirect_away)
