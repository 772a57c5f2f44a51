import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { dangerReasonInEnglish } from './dangerWords';
import { inLanguage, reasonLine } from './errors';

// The string literals of a C++ source, adjacent ones joined, comments and raw strings left out.
function literals(source: string): string[] {
  const out: string[] = [];
  const re = /\/\/[^\n]*|\/\*[\s\S]*?\*\/|R"\([\s\S]*?\)"|'(?:[^'\\]|\\.)*'|((?:"(?:[^"\\]|\\.)*"\s*)+)/g;
  for (const m of source.matchAll(re)) {
    if (m[1]) out.push([...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((p) => p[1]).join(''));
  }
  return out;
}

const DANGER = join(__dirname, '../../../../internal/services/agentsvc/danger');
// The pieces the detector frames its findings with, read by the sentences around them.
const FRAMES = new Set([
  '写入 ', '写入文件：', ' 字节）', '删除 ', '删除文件：', '补丁修改：', '命令 ', ' 触发 ', ' 个危险模式：', '命令：',
  '解释器的内联脚本用 ', ' 运行一条由脚本拼出的命令：本地无法确定实际运行的是什么', '递归/强制删除',
  'git 的设置或环境变量携带一条会被运行的命令 (', ')：本地无法完整判断它会做什么，需要你确认',
]);

describe('the safety check’s reasons in English', () => {
  it('every finding the check can give has its English', () => {
    const found = ['unix.cc', 'native.cc', 'detector.cc'].flatMap((f) => literals(readFileSync(join(DANGER, f), 'utf8')));
    const chinese = found.filter((s) => /[\u3400-\u9fff]/.test(s) && !FRAMES.has(s));
    expect(chinese.length).toBeGreaterThan(80);
    expect(chinese.filter((s) => dangerReasonInEnglish(s) === null)).toEqual([]);
  });

  it.each([
    [
      '命令 "git -c core.pager=less log" 触发 1 个危险模式：git 的设置或环境变量携带一条会被运行的命令 (core.pager)：本地无法完整判断它会做什么，需要你确认',
      'The command "git -c core.pager=less log" matched 1 dangerous pattern: A git setting or environment variable carries a command that runs (core.pager): what it does cannot be fully judged here, so you are asked',
    ],
    [
      '命令 "rm -rf /" 触发 1 个危险模式：递归删除文件系统根、用户主目录或系统目录 (rm -r)：系统或全部个人数据被删除',
      'The command "rm -rf /" matched 1 dangerous pattern: Deletes the file system root, a home folder or a system folder recursively (rm -r): the system or all personal data is deleted',
    ],
    [
      '命令 "git checkout -- a" 触发 2 个危险模式：丢弃未提交的修改 (git checkout -- / git restore)；以管理员 (root) 权限运行：可改动整个系统',
      'The command "git checkout -- a" matched 2 dangerous patterns: Discards uncommitted changes (git checkout -- / git restore); Runs as administrator (root): it can change the whole system',
    ],
    [
      '命令 "python3 -c x" 触发 1 个危险模式：解释器的内联脚本用 os.system、subprocess 运行一条由脚本拼出的命令：本地无法确定实际运行的是什么',
      'The command "python3 -c x" matched 1 dangerous pattern: An interpreter’s inline script runs, through os.system, subprocess, a command the script puts together: what actually runs cannot be told here',
    ],
    ['写入 /etc/hosts — 系统配置文件写入', 'Writes /etc/hosts — Writes a system configuration file'],
    ['写入文件：a.txt（12 字节）', 'Writes the file a.txt (12 bytes)'],
    ['删除 .env — 敏感凭据文件删除', 'Deletes .env — Deletes a credentials file'],
    ['终端写入被视为命令执行', 'Typing into a terminal counts as running a command'],
    ['命令：ls -la', 'Command: ls -la'],
  ])('%s', (zh, en) => {
    expect(dangerReasonInEnglish(zh)).toBe(en);
    expect(reasonLine(zh, 'en-US')).toEqual({ line: en, details: '' });
    expect(inLanguage(zh, 'zh-CN')).toBe(zh);
  });

  it('a reason with a finding it does not know stays whole, for the details', () => {
    const zh = '命令 "x" 触发 2 个危险模式：递归删除 (rm -rf)；一个新的发现';
    expect(dangerReasonInEnglish(zh)).toBeNull();
    expect(reasonLine(zh, 'en-US')).toEqual({ line: '', details: zh });
  });
});
