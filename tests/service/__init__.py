"""Local service stand-in (aiohttp) used by the native, pytest and end-to-end tests."""
