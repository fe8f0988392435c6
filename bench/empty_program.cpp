// SPDX-License-Identifier: MIT
// A process that does nothing, linked as the floor program is: what starting
// and ending a static program costs on this machine, beside the floor's run.
int main() {
  return 0;
}
