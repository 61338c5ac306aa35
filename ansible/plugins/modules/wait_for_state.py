# -*- coding: utf-8 -*-
# Copyright: Norvane ULVO team
# MIT License (see LICENSE in the repository)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: wait_for_state
short_description: Waits until a gateway node's accounts are in failover state, or out of it
description:
  - Runs C(norvane-ulvo-accounts status --wait) on a reverse-proxy node, which reads the
    accounts' state files every 2 seconds until every selected account is in the state or
    C(timeout) seconds have passed.
  - Fails when time runs out, and returns the accounts that did not get there.
  - In check mode it reads the state once and never fails for accounts not yet there.
version_added: 1.0.0
author:
  - Norvane ULVO team (@norvane)
extends_documentation_fragment:
  - norvane.ulvo.selection
options:
  state:
    description: The state to wait for - in failover (C(failover)) or out of it (C(failback)).
    type: str
    required: true
    choices: [failover, failback]
  timeout:
    description: How long to wait, in seconds (0 to 86400).
    type: int
    default: 600
notes:
  - Exactly one of C(account), C(list_file) and C(upstream_uuid) is given.
  - Supports check mode.
seealso:
  - module: norvane.ulvo.failover
  - module: norvane.ulvo.accounts_info
'''

EXAMPLES = r'''
- name: Wait until the upstream's accounts are failed over
  norvane.ulvo.wait_for_state:
    state: failover
    upstream_uuid: 6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b
    timeout: 900
'''

RETURN = r'''
rc:
  description: The exit status of C(norvane-ulvo-accounts status); 1 when time ran out.
  returned: always
  type: int
reached:
  description: Whether every selected account is in the state.
  returned: always
  type: bool
stragglers:
  description: The accounts that are not in the state, with their state or error.
  returned: always
  type: list
  elements: dict
summary:
  description: The counts of the last reading (C(accounts), C(in_failover), C(not_in_failover), C(unreadable)).
  returned: always
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.norvane.ulvo.plugins.module_utils.ulvo import (
    SELECTION,
    SELECTION_SPEC,
    first_line,
    json_lines,
    run_companion,
    selection_args,
)


def reached(record, state):
    if 'in_failover' not in record:
        return False
    return record['in_failover'] == (state == 'failover')


def main():
    module = AnsibleModule(
        argument_spec=dict(
            SELECTION_SPEC,
            state=dict(type='str', required=True, choices=['failover', 'failback']),
            timeout=dict(type='int', default=600),
        ),
        mutually_exclusive=[SELECTION],
        required_one_of=[SELECTION],
        supports_check_mode=True,
    )
    params = module.params
    if not 0 <= params['timeout'] <= 86400:
        module.fail_json(msg='timeout must be from 0 to 86400 seconds')
    state = params['state']
    args = ['status'] + selection_args(params)
    if not module.check_mode:
        args += ['--wait', str(params['timeout']), '--until', state]
    rc, out, err = run_companion(module, args + ['--json'])
    result = dict(changed=False, rc=rc, stragglers=[], summary=None)
    for record in json_lines(out):
        kind = record.pop('type', None)
        if kind == 'account' and not reached(record, state):
            result['stragglers'].append(record)
        elif kind == 'summary':
            result['summary'] = record
    result['reached'] = rc == 0 and not result['stragglers']
    if module.check_mode and rc == 0:
        module.exit_json(**result)
    if rc == 1:
        module.fail_json(msg='%d accounts not in %s state after %d s' % (
            len(result['stragglers']), state, params['timeout']), **result)
    if rc != 0:
        module.fail_json(msg=first_line(err) or 'norvane-ulvo-accounts ended with status %d' % rc,
                         **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
