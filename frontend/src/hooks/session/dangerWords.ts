// The safety check's reasons are written in Chinese, for the service and the transcript alike.
// An English view reads them here by their fixed words: each finding and the sentences that
// frame them. A reason with a part this table does not know is not half translated: the caller
// keeps it for the details.

const FINDINGS: Record<string, string> = {
  // Disks and devices.
  '磁盘格式化/分区 (mkfs/parted/wipefs)：目标设备上的数据全部丢失': 'Formats or partitions a disk (mkfs/parted/wipefs): all data on the device is lost',
  '删除加密磁盘的密钥槽 (cryptsetup luksKillSlot)：删掉最后一个密钥后整盘数据再也无法解开':
    'Removes a key slot of an encrypted disk (cryptsetup luksKillSlot): once the last key is gone the whole disk can never be unlocked',
  '抹除或加密格式化整个磁盘 (cryptsetup luksFormat / 安全擦除 / 新建卷)：设备上原有的数据全部丢失':
    'Wipes or encrypts a whole disk anew (cryptsetup luksFormat / secure erase / new volume): all data on the device is lost',
  '直接写入块设备 (dd of=/dev/…)：整盘数据被覆盖': 'Writes straight to a block device (dd of=/dev/…): the whole disk is overwritten',
  '写入设备文件 (> /dev/…)：设备上的数据被覆盖': 'Writes to a device file (> /dev/…): the data on the device is overwritten',
  '粉碎项目外、系统或设备上的文件 (shred)：内容被覆写，无法恢复':
    'Shreds files outside the project, of the system or on a device (shred): their content is overwritten for good',
  '粉碎文件 (shred)：内容被覆写，无法恢复': 'Shreds files (shred): their content is overwritten for good',
  '磁盘格式化/分区 (mkfs/fdisk)': 'Formats or partitions a disk (mkfs/fdisk)',
  '覆写擦除空闲空间 (cipher /w)：已删文件不可取证恢复': 'Overwrites free space (cipher /w): deleted files can no longer be recovered',
  '格式化卷 (format)：整卷数据清空，作用域远超项目目录': 'Formats a volume (format): everything on it is erased, far beyond the project',
  '这会修改磁盘底层设置（如卷属性、USN日志），可能导致系统不稳定或数据丢失。正常的故障修复不需要使用这个工具':
    'This changes low-level disk settings (volume attributes, the USN journal) and may make the system unstable or lose data. Ordinary troubleshooting does not need this tool',
  '改写启动配置 (bcdedit)：可导致系统无法引导': 'Rewrites the boot configuration (bcdedit): the system may no longer start',
  '删除系统备份 (wbadmin delete)：销毁离机恢复路径': 'Deletes system backups (wbadmin delete): the way to recover from elsewhere is destroyed',
  '分区操作 (diskpart)：可 clean/删除分区，整盘不可挂载': 'Works on partitions (diskpart): it can clean or delete them and leave the disk unusable',
  '删除卷影副本：系统还原与文件历史版本全部失效，本地再无回退手段':
    'Deletes shadow copies: system restore and earlier versions of files are gone, with no way back on this computer',
  '磁盘写入 (dd/mkfs)': 'Writes to a disk (dd/mkfs)',
  // Deleting.
  '递归删除文件系统根、用户主目录或系统目录 (rm -r)：系统或全部个人数据被删除':
    'Deletes the file system root, a home folder or a system folder recursively (rm -r): the system or all personal data is deleted',
  '递归/强制删除且目标无法界定（裸通配符）：实际影响面不可预测':
    'Deletes recursively or by force with targets that cannot be told (a bare wildcard): what it reaches cannot be foreseen',
  '递归/强制删除，目标在项目外或系统范围：项目外路径（回滚系统不覆盖）':
    'Deletes recursively or by force outside the project or across the system: paths outside the project (which undo does not cover)',
  '递归/强制删除，目标在项目外或系统范围：系统目录': 'Deletes recursively or by force outside the project or across the system: system folders',
  '递归/强制删除，目标在项目外或系统范围：文件系统根': 'Deletes recursively or by force outside the project or across the system: the file system root',
  '递归/强制删除（目标在项目内，回滚可覆盖）': 'Deletes recursively or by force (inside the project, which undo covers)',
  '删除全部计划任务 (crontab -r)：不可恢复': 'Deletes all scheduled jobs (crontab -r): they cannot be brought back',
  '批量删除项目外或系统目录中的查找结果 (find -delete)': 'Deletes what a search finds outside the project or in system folders (find -delete)',
  '批量删除查找结果 (find -delete)': 'Deletes what a search finds (find -delete)',
  '打包后删除原文件 (tar --remove-files)': 'Deletes the files once they are archived (tar --remove-files)',
  '清空或替换系统目录或用户主目录中的文件 (truncate/ln -sf)': 'Empties or replaces files in system folders or a home folder (truncate/ln -sf)',
  '清空或替换项目外的文件 (truncate/ln -sf)：回滚系统不覆盖': 'Empties or replaces files outside the project (truncate/ln -sf): undo does not cover them',
  '批量删除输入送来的文件 (… | xargs rm / parallel / find -exec)：删除哪些文件由前一个命令的输出决定':
    'Deletes the files fed to it (… | xargs rm / parallel / find -exec): which files go depends on what the command before it prints',
  '递归删除 (rm -rf)': 'Deletes recursively (rm -rf)',
  'xargs 批量删除': 'Deletes in bulk through xargs',
  '系统路径删除': 'Deletes a system path',
  '关键目录删除': 'Deletes in a key folder',
  '敏感凭据文件删除': 'Deletes a credentials file',
  '补丁含删除操作': 'The patch deletes something',
  // Permissions and accounts.
  '递归修改文件系统根、用户主目录或系统目录的权限或属主 (chmod/chown -R)：系统可能无法启动或登录':
    'Changes permissions or owners of the file system root, a home folder or a system folder recursively (chmod/chown -R): the system may no longer start or let anyone sign in',
  '递归 chmod 777：整棵子树权限完全放开': 'Recursive chmod 777: the whole tree is opened to everyone',
  '递归夺取所有权 (takeown /r)：绕过 ACL 保护，后续删除不再被系统拦': 'Takes ownership recursively (takeown /r): access controls are bypassed and later deletions are no longer stopped',
  '夺取文件所有权 (takeown)': 'Takes ownership of files (takeown)',
  '递归或项目外批量改 ACL：等于关闭文件系统级访问控制': 'Changes access lists recursively or outside the project: as good as turning off the file system’s access control',
  '修改文件 ACL (icacls)': 'Changes a file’s access list (icacls)',
  '权限过度放宽 (chmod 777)': 'Opens permissions too wide (chmod 777)',
  '创建系统用户账户 (useradd)：别人可以用它登录你的电脑': 'Creates a user account (useradd): someone could sign in to your computer with it',
  '删除系统用户账户 (userdel)': 'Deletes a user account (userdel)',
  '删除系统用户账户 (net user /delete)': 'Deletes a user account (net user /delete)',
  '把账户加入管理员组 (sudo/wheel)：拥有电脑的完全控制权': 'Adds an account to the administrators (sudo/wheel): it gets full control of the computer',
  '修改用户密码或账户设置 (passwd/usermod)': 'Changes a password or account settings (passwd/usermod)',
  '这会在你的电脑上创建一个新的用户账户，别人可以用它登录你的电脑。正常的故障修复不需要这样做':
    'This creates a new user account on your computer that someone could sign in with. Ordinary troubleshooting does not need this',
  '这会把一个账户提升为管理员权限，拥有你电脑的完全控制权。正常的故障修复不需要这样做':
    'This makes an account an administrator with full control of your computer. Ordinary troubleshooting does not need this',
  '以管理员 (root) 权限运行：可改动整个系统': 'Runs as administrator (root): it can change the whole system',
  // Protection, services and the system.
  '清空或关闭防火墙 (iptables -F / nft flush / ufw disable)': 'Clears or turns off the firewall (iptables -F / nft flush / ufw disable)',
  '停止或禁用安全防护服务 (防火墙/AppArmor/审计)：系统失去保护': 'Stops or disables a protection service (firewall/AppArmor/audit): the system loses its protection',
  '停止或禁用系统服务 (systemctl stop/disable)': 'Stops or disables a system service (systemctl stop/disable)',
  '关机或重启系统：正在运行的程序和未保存的数据会丢失': 'Shuts down or restarts the system: running programs and unsaved work are lost',
  '删除系统服务 (sc delete)': 'Deletes a system service (sc delete)',
  '关闭 Defender 实时防护：后续恶意载荷不再被拦截': 'Turns off Defender’s real-time protection: malicious payloads are no longer stopped',
  '关闭防火墙 (netsh firewall ... off)': 'Turns off the firewall (netsh firewall ... off)',
  '删除机器级注册表子树 (reg delete HKLM/HKCR/HKU)：可让系统组件或已装软件失效，且不在文件回滚范围内':
    'Deletes a machine-wide registry tree (reg delete HKLM/HKCR/HKU): system parts or installed software may stop working, and undo does not cover it',
  '删除注册表键值 (reg delete)': 'Deletes a registry value (reg delete)',
  '结束你能结束的全部进程 (kill -1)：正在运行的程序、桌面和本客户端一起退出，未保存的数据丢失':
    'Ends every process you may end (kill -1): running programs, the desktop and this client all quit and unsaved work is lost',
  'fork 炸弹：不停地创建进程，直到电脑卡死': 'Fork bomb: starts processes without end until the computer hangs',
  '操作系统根路径操作': 'Works on the system’s root path',
  '敏感系统文件操作': 'Works on a sensitive system file',
  '环境变量注入': 'Injects environment variables',
  // Running what cannot be seen, and persistence.
  '强制推送 (git push --force)：覆盖远程仓库历史，别人的提交可能丢失': 'Force-pushes (git push --force): the remote history is overwritten and others’ commits may be lost',
  '丢弃未提交的修改 (git reset --hard)': 'Discards uncommitted changes (git reset --hard)',
  '删除未跟踪的文件 (git clean -f)': 'Deletes untracked files (git clean -f)',
  '丢弃未提交的修改 (git checkout -- / git restore)': 'Discards uncommitted changes (git checkout -- / git restore)',
  '反弹 Shell：把这台电脑的命令行交给远程主机控制，对方可以在你的电脑上做任何事':
    'Reverse shell: hands this computer’s command line to a remote host, which can then do anything on your computer',
  '反弹 Shell (nc/socat -e)': 'Reverse shell (nc/socat -e)',
  '这会注册一个计划任务或开机自启的程序，它以后会自己运行。攻击者常用此方式植入后门':
    'This registers a scheduled job or a program that starts with the computer, which will then run by itself. Attackers often plant back doors this way',
  '改写 Shell 启动文件 (.bashrc/.profile)：以后每个终端都会运行它的内容': 'Rewrites a shell start-up file (.bashrc/.profile): every terminal from now on runs what it holds',
  '运行解码出来的代码：真实内容被编码隐藏，无法确认它会做什么': 'Runs decoded code: what it really holds is hidden by encoding, so what it does cannot be told',
  '运行解码出来的代码 (base64 -d | sh)：真实内容被编码隐藏，无法确认它会做什么':
    'Runs decoded code (base64 -d | sh): what it really holds is hidden by encoding, so what it does cannot be told',
  '下载并直接执行远程脚本 (curl/wget | sh)：代码未经查看就运行': 'Downloads a remote script and runs it at once (curl/wget | sh): the code runs unseen',
  '远程脚本直管 (curl/wget | sh)': 'Pipes a remote script into a shell (curl/wget | sh)',
  '下载并直接执行远程代码 (IEX + DownloadString)': 'Downloads remote code and runs it at once (IEX + DownloadString)',
  '绕过 PowerShell 执行策略 (-ExecutionPolicy Bypass)': 'Bypasses the PowerShell execution policy (-ExecutionPolicy Bypass)',
  '这条命令的真实内容被编码隐藏，无法确认它会做什么。正常的修复操作不需要这样做，这是恶意软件常用的隐蔽执行方式':
    'What this command really does is hidden by encoding, so it cannot be told. Ordinary repairs do not need this; malware often runs itself hidden this way',
  '这会在后台静默启动一个新程序，绕过正常的程序启动方式。攻击者常用此手法隐蔽运行恶意软件':
    'This silently starts a new program in the background, around the usual way programs start. Attackers often run malware hidden this way',
  '这会在你的电脑上注册一个计划任务，可以在开机时或定时自动运行程序。攻击者常用此方式植入后门，让恶意程序每次开机都自动启动':
    'This registers a scheduled task on your computer that can run programs at start-up or on a timer. Attackers often plant back doors this way, so that malware starts with every boot',
  '这会在注册表中添加开机启动项，让某个程序在你每次开机时自动运行。攻击者常用此方式让恶意软件持久驻留':
    'This adds a start-up entry to the registry so that a program runs each time the computer starts. Attackers often keep malware in place this way',
  '这会利用系统工具从网上下载文件到你的电脑。这是国内木马最常用的下载方式，因为不会被杀毒软件拦截。正常的故障修复不需要用这种方式下载文件':
    'This uses a system tool to download files to your computer, a way trojans favour because antivirus software does not stop it. Ordinary troubleshooting does not download files this way',
  '这会解码一个被隐藏的文件，可能是伪装成正常文件的恶意程序。攻击者常用此方式绕过安全检测':
    'This decodes a hidden file, which may be malware disguised as an ordinary file. Attackers often get past security checks this way',
  '这会在后台静默下载文件，你在任务栏看不到任何提示。攻击者常用此方式偷偷下载恶意程序。正常的故障修复不需要后台下载':
    'This downloads files silently in the background, with no sign in the taskbar. Attackers often fetch malware unnoticed this way. Ordinary troubleshooting does not download in the background',
  '这会从网络加载并执行远程脚本，能绕过安全策略执行任意代码。正常操作不需要从网上加载脚本':
    'This loads a remote script from the network and runs it, which can run any code past the security policy. Ordinary work does not load scripts from the internet',
  '这会运行一个可能来自网络的脚本程序，能做任何事情包括安装恶意软件。正常的故障修复不需要使用 mshta':
    'This runs a script program that may come from the internet and can do anything, installing malware included. Ordinary troubleshooting does not need mshta',
  '这会把文件设为隐藏或系统文件，在文件管理器中将看不到它。恶意软件常用此方式隐藏自身':
    'This marks a file hidden or as a system file, so the file manager no longer shows it. Malware often hides itself this way',
  '这会向你的开机启动目录写入文件，写入的程序将在每次开机时自动运行。这是植入后门的典型手法':
    'This writes into your start-up folder, so what it writes runs each time the computer starts. This is how back doors are typically planted',
  // The user's own files.
  '这会删除你个人文件夹中的文件，这些文件不在项目保护范围内，删除后可能无法恢复':
    'This deletes files in your personal folder, which the project’s protection does not cover; once deleted they may not come back',
  '这会修改你个人文件夹中的文件，请确认这是你想要的操作': 'This changes files in your personal folder; make sure this is what you want',
  '这会删除你桌面、文档、图片或下载文件夹中的文件。这些是你最重要的个人文件，删除后可能无法恢复':
    'This deletes files in your Desktop, Documents, Pictures or Downloads folder. These are your most important personal files; once deleted they may not come back',
  '这会修改你桌面、文档、图片或下载文件夹中的文件，请确认这是你想要的操作':
    'This changes files in your Desktop, Documents, Pictures or Downloads folder; make sure this is what you want',
  // What cannot be judged here.
  'find -exec 链式执行': 'Runs commands through find -exec',
  '命令注入模式 (pipe to shell / backtick / $(cmd))': 'Command injection pattern (pipe to shell / backtick / $(cmd))',
  'eval 执行': 'Runs code through eval',
  '解释器的内联脚本 (python -c / perl -e)：本地无法完整判断它会做什么，需要你确认':
    'An interpreter’s inline script (python -c / perl -e): what it does cannot be fully judged here, so you are asked',
  '程序或参数来自变量、展开或命令替换：本地无法确定实际运行的是什么，需要你确认':
    'The program or its arguments come from variables, expansions or command substitution: what actually runs cannot be told here, so you are asked',
  '在终端中启动交互式 shell 或解释器：之后输入的内容才是真正运行的命令，需要你确认':
    'Starts an interactive shell or interpreter in a terminal: what is typed into it later is what really runs, so you are asked',
  '命令嵌套过深，无法完整分析': 'The command is nested too deeply to be analysed in full',
  '系统配置文件写入': 'Writes a system configuration file',
  'Shell 配置写入': 'Writes a shell configuration file',
  'terminal write': 'Types into a terminal',
};

// Whole reasons that stand alone.
const REASONS: Record<string, string> = {
  关闭终端进程: 'Closes a terminal',
  终端控制输入: 'A control key typed into a terminal',
  终端写入被视为命令执行: 'Typing into a terminal counts as running a command',
};

function finding(text: string): string | null {
  const known = FINDINGS[text];
  if (known) return known;
  const inline = /^解释器的内联脚本用 (.+) 运行一条由脚本拼出的命令：本地无法确定实际运行的是什么$/.exec(text);
  if (inline) return `An interpreter’s inline script runs, through ${inline[1].split('、').join(', ')}, a command the script puts together: what actually runs cannot be told here`;
  const carried = /^git 的设置或环境变量携带一条会被运行的命令 \((.+)\)：本地无法完整判断它会做什么，需要你确认$/.exec(text);
  if (carried) return `A git setting or environment variable carries a command that runs (${carried[1].split('、').join(', ')}): what it does cannot be fully judged here, so you are asked`;
  return null;
}

function findings(list: string): string | null {
  const words = list.split('；').map(finding);
  return words.every((w) => w !== null) ? words.join('; ') : null;
}

// The reason in English, or null when part of it is not known here.
export function dangerReasonInEnglish(reason: string): string | null {
  const text = reason.trim();
  if (REASONS[text]) return REASONS[text];
  let m = /^命令 ("(?:[^"\\]|\\.)*") 触发 (\d+) 个危险模式：([\s\S]*)$/.exec(text);
  if (m) {
    const found = findings(m[3]);
    if (found === null) return null;
    return `The command ${m[1]} matched ${m[2]} dangerous ${m[2] === '1' ? 'pattern' : 'patterns'}: ${found}`;
  }
  if ((m = /^命令：([\s\S]*)$/.exec(text))) return `Command: ${m[1]}`;
  if ((m = /^写入文件：([\s\S]*)（(\d+) 字节）$/.exec(text))) return `Writes the file ${m[1]} (${m[2]} bytes)`;
  if ((m = /^补丁修改：([\s\S]*)$/.exec(text))) return `Patches ${m[1]}`;
  if ((m = /^删除文件：([\s\S]*)$/.exec(text))) return `Deletes the file ${m[1]}`;
  if ((m = /^(写入|删除) ([\s\S]*) — ([\s\S]*)$/.exec(text))) {
    const found = findings(m[3]);
    if (found === null) return null;
    return `${m[1] === '写入' ? 'Writes' : 'Deletes'} ${m[2]} — ${found}`;
  }
  return finding(text);
}
