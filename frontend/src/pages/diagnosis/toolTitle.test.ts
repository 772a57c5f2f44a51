import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n';
import { toolTitle } from './Transcript';

describe('a tool card names what the call does', () => {
  it.each([
    ['en-US', 'write_file', 'Write a file'],
    ['zh-CN', 'write_file', '写入文件'],
    ['en-US', 'mcp__everything__echo', 'echo (everything)'],
    ['zh-CN', 'mcp__everything__echo', 'everything 的 echo'],
    ['en-US', 'computer_status_snapshot', 'Check the computer'],
    ['en-US', 'disk_io_snapshot', 'Check: Disk activity'],
    ['zh-CN', 'memory_snapshot', '检查：内存'],
    // A tool the client has no words for keeps its name.
    ['en-US', 'made_up_tool', 'made_up_tool'],
    ['en-US', 'made_up_snapshot', 'made_up_snapshot'],
  ] as const)('%s: %s is "%s"', (locale, tool, title) => {
    expect(toolTitle(translatorFor(locale), tool)).toBe(title);
  });
});
