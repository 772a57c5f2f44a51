import type { Locale } from '../i18n/translate';

export const LEARN_CATEGORIES = ['basics', 'workflow', 'security', 'advanced'] as const;
export type LearnCategory = (typeof LEARN_CATEGORIES)[number];

type Texts = Record<Locale, string>;

export interface Article {
  id: string;
  title: Texts;
  category: LearnCategory;
  tags: string[];
  paragraphs: Texts[];
  source: string;
}

const t = (en: string, zh: string): Texts => ({ 'en-US': en, 'zh-CN': zh });

export const ARTICLES: Article[] = [
  {
    id: 'platform-overview',
    title: t('Platform Composition', '平台组成'),
    category: 'basics',
    tags: ['architecture', 'client', 'server'],
    paragraphs: [
      t(
        'Fenwyr has two halves: this desktop client, which runs on your machine, and the cloud service, which hosts the AI agent and your account.',
        'Fenwyr 由两部分组成：运行在你电脑上的桌面客户端，以及承载 AI 智能体和账号的云端服务。',
      ),
      t(
        'The client keeps your projects, session history and settings in a local database. Files of your projects never leave the machine unless a tool you approve reads them.',
        '客户端把项目、会话历史和设置保存在本地数据库中。除非你批准的工具读取了文件，项目文件不会离开本机。',
      ),
      t(
        'The service plans the diagnosis and asks the client to run tools; every frame between them is sealed and checked on arrival.',
        '服务负责规划诊断并请求客户端执行工具；两者之间的每一帧都经过封装并在到达时校验。',
      ),
    ],
    source: 'Design notes: architecture',
  },
  {
    id: 'diagnosis-flow',
    title: t('Diagnosis Flow', '诊断流程'),
    category: 'workflow',
    tags: ['diagnosis', 'tools', 'rpc'],
    paragraphs: [
      t(
        'A diagnosis starts with a project folder and a description of the problem. The client opens a session with the service and sends the prompt.',
        '诊断从一个项目文件夹和问题描述开始。客户端与服务建立会话并发送提示。',
      ),
      t(
        'The agent answers with text and tool calls. Tools run locally, inside the project, and their results go back to the agent for the next step.',
        '智能体以文本和工具调用作答。工具在本地项目内运行，结果返回给智能体进行下一步。',
      ),
      t(
        'When the session ends, its transcript stays in your history, where you can search it, rename it or resume it later.',
        '会话结束后，记录保存在历史中，你可以搜索、重命名或稍后继续。',
      ),
    ],
    source: 'Design notes: session runtime',
  },
  {
    id: 'workspace-management',
    title: t('Workspace Management', '工作区管理'),
    category: 'workflow',
    tags: ['workspace', 'project'],
    paragraphs: [
      t(
        'Each registered project folder is a workspace. Its page shows the sessions, the files tools touched and the rules that apply to it.',
        '每个登记的项目文件夹就是一个工作区。工作区页面展示会话、工具涉及的文件以及适用的规则。',
      ),
      t(
        'Removing a workspace only removes it from Fenwyr; the files stay on disk.',
        '移除工作区只会把它从 Fenwyr 中移除，文件仍保留在磁盘上。',
      ),
    ],
    source: 'Design notes: projects and history',
  },
  {
    id: 'tool-authorization',
    title: t('Tool Authorization Boundaries', '工具授权边界'),
    category: 'security',
    tags: ['security', 'tools', 'permission'],
    paragraphs: [
      t(
        'Reading tools run freely inside the project, but tools that write, delete or run commands ask for your approval unless a rule says otherwise.',
        '只读工具可以在项目内自由运行；写入、删除或执行命令的工具会先征求你的同意，除非规则另有规定。',
      ),
      t(
        'Every path is checked against the project root, so a tool cannot reach outside the folder you registered.',
        '每个路径都会与项目根目录核对，工具无法越出你登记的文件夹。',
      ),
      t(
        'Sensitive files such as keys and environment files are redacted before their contents reach the agent.',
        '密钥、环境变量文件等敏感文件在内容发送给智能体之前会被遮蔽。',
      ),
    ],
    source: 'Design notes: tool execution and safety',
  },
  {
    id: 'client-update',
    title: t('Client Updates', '客户端更新'),
    category: 'advanced',
    tags: ['update', 'signature', 'stable'],
    paragraphs: [
      t(
        'The client checks a signed feed for new versions of its stable channel.',
        '客户端会检查经过签名的更新源，获取稳定通道的新版本。',
      ),
      t(
        'A download is verified against its signature and checksum before it replaces anything.',
        '下载的内容在替换任何文件之前，都会校验签名和校验和。',
      ),
      t(
        'An update is applied on restart, either when you ask for it or when you are not using the app.',
        '更新在重启时生效：可以由你手动重启，也可以在你不使用应用时自动完成。',
      ),
    ],
    source: 'Design notes: self-update',
  },
  {
    id: 'skills',
    title: t('Skills', '技能'),
    category: 'advanced',
    tags: ['skills', 'tools'],
    paragraphs: [
      t(
        'Skills are named sets of instructions and commands that a project offers to the agent.',
        '技能是项目提供给智能体的一组具名指令和命令。',
      ),
      t(
        'Each skill can be switched on or off per project, so the agent only sees what you want it to use.',
        '每个技能都可以按项目启用或停用，智能体只会看到你允许使用的技能。',
      ),
    ],
    source: 'Design notes: extensions',
  },
  {
    id: 'provider-failover',
    title: t('Provider Failover', '服务商故障转移'),
    category: 'advanced',
    tags: ['provider', 'failover', 'model'],
    paragraphs: [
      t(
        'The service can reach several model providers. When one fails, it moves the session to another without losing the conversation.',
        '服务可以连接多个模型服务商。当其中一个出现故障时，会话会转移到另一个服务商，对话不会丢失。',
      ),
      t(
        'The session view shows a notice when the model changes, so you always know which model answered.',
        '模型切换时，会话视图会给出提示，让你始终知道是哪个模型在回答。',
      ),
    ],
    source: 'Design notes: service protocol',
  },
  {
    id: 'subagent',
    title: t('Subagents', '子智能体'),
    category: 'advanced',
    tags: ['subagent', 'explore', 'parallel'],
    paragraphs: [
      t(
        'For a wide question the agent can start subagents that explore parts of the project in parallel.',
        '遇到范围较广的问题时，智能体可以启动子智能体，并行探索项目的不同部分。',
      ),
      t(
        'Subagents use the same tools and the same authorization rules as the main agent, and report back a summary.',
        '子智能体使用与主智能体相同的工具和授权规则，并汇报一份摘要。',
      ),
    ],
    source: 'Design notes: session runtime',
  },
];

// Matches titles, paragraphs and tags in the shown language, ignoring case; a blank query matches all.
export function filterArticles(articles: Article[], category: LearnCategory | 'all', query: string, locale: Locale): Article[] {
  const q = query.trim().toLowerCase();
  return articles.filter((a) => {
    if (category !== 'all' && a.category !== category) return false;
    if (!q) return true;
    const hay = [a.title[locale], ...a.paragraphs.map((p) => p[locale]), ...a.tags].join('\n').toLowerCase();
    return hay.includes(q);
  });
}
