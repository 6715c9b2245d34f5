// A stand-in for the meetings API's GET in tests of the readers: each path answers from a script
// (an Error value is thrown), an unexpected path fails, and every requested path is recorded.
export function scriptedGet(pages: Record<string, unknown>): ((path: string) => Promise<unknown>) & { calls: string[] } {
  const calls: string[] = [];
  const get = async (path: string) => {
    calls.push(path);
    if (!(path in pages)) throw new Error(`unexpected ${path}`);
    const answer = pages[path];
    if (answer instanceof Error) throw answer;
    return answer;
  };
  return Object.assign(get, { calls });
}
