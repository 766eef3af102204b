import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../shared/bridge';
import { base64ToBytes, bytesToBase64, downloadFile } from '../shared/download';
import { useT } from '../shared/i18n-context';
import { nodeAccessKey } from '../shared/node-access';
import { nodeClientFor, type NodeClient } from '../shared/node-client';
import { useNodeAccess } from '../shared/useNodeAccess';
import { buildPastePlan, clipboardAnnouncesFiles, uniqueTopName, uploadPlan, type PastePlan, type UploadReport } from '../shared/paste';

interface Entry {
  name: string;
  type: 'file' | 'dir';
  size?: number;
}

const join = (dir: string, name: string) => (dir ? `${dir}/${name}` : name);

function fileApi(client: NodeClient) {
  return {
    list: async (path: string) => {
      const d = await client.request<{ entries?: Entry[] }>(`/api/v1/files/list?path=${encodeURIComponent(path)}`);
      return d && Array.isArray(d.entries) ? d.entries : [];
    },
    read: async (path: string) => {
      const d = await client.request<{ base64?: string }>(`/api/v1/files/read?path=${encodeURIComponent(path)}`);
      return base64ToBytes(d && typeof d.base64 === 'string' ? d.base64 : '');
    },
    target: (dir: string) => ({
      writeFile: (rel: string, base64: string) => client.request<void>('/api/v1/files/write', { method: 'POST', body: { path: join(dir, rel), base64 } }),
      makeDir: (rel: string) => client.request<void>('/api/v1/files/mkdir', { method: 'POST', body: { path: join(dir, rel) } }),
    }),
  };
}

function isTextTarget(el: EventTarget | null): boolean {
  if (!(el instanceof Element)) return false;
  return !!el.closest('input, textarea, [contenteditable=""], [contenteditable="true"], [role="dialog"]');
}

function clipboardFiles(cd: DataTransfer | null): File[] {
  return cd ? Array.from(cd.files ?? []) : [];
}

/** Lines for the file tree's report: written count, then each problem as path "：" reason. */
function reportLines(r: UploadReport, t: (k: string, v?: Record<string, string | number>) => string): string[] {
  const lines = [t('ws.ftPasted', { n: r.written.length })];
  for (const p of r.tooLarge) lines.push(`${p}：${t('ws.ftPasteTooLarge')}`);
  for (const f of r.failed) lines.push(`${f.path}：${f.error}`);
  return lines;
}

export function WorkspaceView() {
  const t = useT();
  // Read at each render: a change of address or key renders again with a client of the new ones.
  const access = useNodeAccess();
  const client = access ? nodeClientFor(access) : null;
  const api = client ? fileApi(client) : null;
  const [dir, setDir] = useState('');
  const [entries, setEntries] = useState<Entry[]>([]);
  const [messages, setMessages] = useState<string[]>([]);
  const [chat, setChat] = useState('');

  const reload = async (d = dir) => {
    if (!api) return;
    try {
      setEntries(await api.list(d));
    } catch (err) {
      setMessages([errorText(err)]);
    }
  };
  useEffect(() => {
    void reload(dir);
  }, [dir, nodeAccessKey(access)]);

  const uploadInto = async (folder: string, plan: PastePlan, rename?: (p: string) => string) => {
    if (!api) return;
    const report = await uploadPlan(plan, api.target(folder), rename);
    setMessages(reportLines(report, t));
    await reload();
  };

  const uploadBrowserFiles = async (files: File[]) => {
    if (!api) return;
    const target = api.target(dir);
    let n = 0;
    const lines: string[] = [];
    for (const f of files) {
      try {
        await target.writeFile(f.name, bytesToBase64(new Uint8Array(await f.arrayBuffer())));
        n++;
      } catch (err) {
        lines.push(`${f.name}：${errorText(err)}`);
      }
    }
    setMessages([t('ws.ftPasted', { n }), ...lines]);
    await reload();
  };

  const pastePlanHere = async () => {
    let plan: PastePlan | null;
    try {
      plan = await buildPastePlan();
    } catch (err) {
      setMessages([errorText(err)]);
      return true;
    }
    if (!plan) return false;
    const existing = new Set(entries.map((e) => e.name));
    const clashes = [...new Set(plan.files.map((f) => f.path.split('/')[0]).concat(plan.dirs.map((d) => d.split('/')[0])))].filter((n) => existing.has(n));
    if (clashes.length > 0 && !window.confirm(clashes.join('\n'))) return true;
    await uploadInto(dir, plan);
    return true;
  };

  // A paste on the tree outside text fields and dialogs.
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      if (!api || isTextTarget(e.target)) return;
      const cd = e.clipboardData;
      const files = clipboardFiles(cd);
      if (files.length > 0) {
        e.preventDefault();
        void uploadBrowserFiles(files);
        return;
      }
      const types = cd ? Array.from(cd.types ?? []) : [];
      const uris = cd ? cd.getData('text/uri-list') : '';
      if (!clipboardAnnouncesFiles(types, uris, files.length)) return;
      e.preventDefault();
      void pastePlanHere().then((done) => {
        if (!done) setMessages([t('ws.ftPasteFolderUnsupported')]);
      });
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  });

  // The tree's paste command.
  const pasteCommand = async () => {
    const files: File[] = [];
    try {
      const items = await navigator.clipboard.read();
      for (const item of items) {
        for (const type of item.types) {
          if (type.startsWith('text/')) continue;
          const blob = await item.getType(type);
          files.push(new File([blob], `pasted-${files.length + 1}.${type.split('/')[1] || 'bin'}`, { type }));
        }
      }
    } catch {
      /* no browser clipboard access: try the shell */
    }
    if (files.length > 0) return uploadBrowserFiles(files);
    if (!(await pastePlanHere())) setMessages([t('ws.ftPasteReadFailed')]);
  };

  // A folder pasted into the chat input goes into "uploads".
  const onChatPaste = (e: ClipboardEvent) => {
    const cd = e.clipboardData;
    const files = clipboardFiles(cd);
    const types = cd ? Array.from(cd.types ?? []) : [];
    const uris = cd ? cd.getData('text/uri-list') : '';
    if (!clipboardAnnouncesFiles(types, uris, files.length)) return;
    e.preventDefault();
    void (async () => {
      let plan: PastePlan | null = null;
      try {
        plan = await buildPastePlan();
      } catch (err) {
        setMessages([errorText(err)]);
        return;
      }
      if (!plan || !api) {
        setMessages([t('ws.ftPasteFolderUnsupported')]);
        return;
      }
      let taken = new Set<string>();
      try {
        taken = new Set((await api.list('uploads')).map((x) => x.name));
      } catch {
        /* no uploads folder yet */
      }
      const renamed = new Map<string, string>();
      const rename = (p: string) => {
        const [top, ...rest] = p.split('/');
        let name = renamed.get(top);
        if (name === undefined) {
          name = uniqueTopName(top, taken);
          taken.add(name);
          renamed.set(top, name);
        }
        return [name, ...rest].join('/');
      };
      await uploadInto('uploads', plan, rename);
    })();
  };

  const download = async (name: string) => {
    if (!api) return;
    try {
      await downloadFile(name, await api.read(join(dir, name)));
    } catch (err) {
      setMessages([errorText(err)]);
    }
  };

  return (
    <div class="cv-view cv-workspace" data-view="workspace">
      <h1>{t('nav.workspace')}</h1>
      {!api ? (
        <p class="cv-hint">—</p>
      ) : (
        <div class="cv-ws-grid">
          <div class="cv-filetree" data-testid="file-tree" tabIndex={0}>
            <div class="cv-filetree-head">
              <span>{t('ws.fileTree')}</span>
              <span class="cv-path" data-testid="tree-path">
                /{dir}
              </span>
              <button type="button" class="cv-btn" data-testid="tree-paste" onClick={() => void pasteCommand()}>
                {t('ws.ftPaste')}
              </button>
              <button type="button" class="cv-btn" onClick={() => void reload()}>
                {t('ws.refresh')}
              </button>
            </div>
            <ul>
              {dir && (
                <li>
                  <button type="button" class="cv-link" onClick={() => setDir(dir.split('/').slice(0, -1).join('/'))}>
                    ..
                  </button>
                </li>
              )}
              {entries.length === 0 && <li class="cv-hint">{t('ws.empty')}</li>}
              {entries.map((e) => (
                <li data-entry={e.name}>
                  {e.type === 'dir' ? (
                    <button type="button" class="cv-link" onClick={() => setDir(join(dir, e.name))}>
                      {e.name}/
                    </button>
                  ) : (
                    <>
                      <span>{e.name}</span>
                      <button type="button" class="cv-btn small" data-testid={`download-${e.name}`} onClick={() => void download(e.name)}>
                        {t('ws.download')}
                      </button>
                    </>
                  )}
                </li>
              ))}
            </ul>
          </div>
          <textarea
            class="cv-chat"
            data-testid="chat-input"
            placeholder={t('ws.chatPlaceholder')}
            value={chat}
            onInput={(e) => setChat((e.currentTarget as HTMLTextAreaElement).value)}
            onPaste={onChatPaste}
          />
        </div>
      )}
      <div class="cv-messages" data-testid="ws-messages" aria-live="polite">
        {messages.map((m) => (
          <div class="cv-message">{m}</div>
        ))}
      </div>
    </div>
  );
}
