"""Assistant profiles of the stand-in: the list the pages read (GET /api/profiles), one built-in
active profile by default; /__control/profiles replaces the list."""

from aiohttp import web

DEFAULT_PROFILES = [
    {"id": "prof-base", "name": "Базовый", "prompt": "Отвечай коротко и по делу.", "is_active": True,
     "is_auto": True, "is_default": True, "sort_order": 0, "notes_template": None},
]


PROFILES_KEY = "virel_profiles"


def register(app, state):
    profiles = {"list": [dict(p) for p in DEFAULT_PROFILES]}
    app[PROFILES_KEY] = profiles  # the profile writes of routes_records.py change this list

    def reset():
        profiles["list"] = [dict(p) for p in DEFAULT_PROFILES]

    state.on_reset(reset)

    def load(saved):
        if isinstance(saved, list):
            profiles["list"] = [p for p in saved if isinstance(p, dict)]

    state.persisted("profiles", lambda: profiles["list"], load)

    async def list_profiles(request):
        if not request.headers.get("Authorization", "").startswith("Bearer "):
            return web.json_response({"detail": "not authenticated"}, status=401)
        return web.json_response(profiles["list"])

    async def control_profiles(request):
        profiles["list"] = await request.json()
        return web.json_response({"ok": True})

    app.router.add_get("/api/profiles", list_profiles)
    app.router.add_post("/__control/profiles", control_profiles)
