"""Audio devices and the capture session, driven through the control socket."""

import uuid

MEETING = str(uuid.uuid4())


def test_set_meeting_facts_reaches_app_state(program):
    facts = program.control.value("set_meeting_facts", current_meeting_id=MEETING, pending_start=3)
    assert facts["current_meeting_id"] == MEETING and facts["pending_start"] == 3
    bad = program.control.request("set_meeting_facts", current_meeting_id="not-a-uuid")
    assert not bad["ok"]
    cleared = program.control.value("set_meeting_facts", current_meeting_id=None, pending_start=None)
    assert cleared["current_meeting_id"] is None and cleared["pending_start"] is None
